import { createApp } from 'vue';
import 'katex/dist/katex.min.css';
import './style.css';
import App from './App.vue';
import { installInputFilters } from './lib/inputFilters.js';

installInputFilters(document);
createApp(App).mount('#app');
