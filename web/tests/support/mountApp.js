import { flushPromises, mount } from '@vue/test-utils';
import App from '../../src/App.vue';
import { FakeBridge } from './fakeBridge.js';

/** A bridge with the commands every start-up asks for already answered. */
export function startupBridge() {
  return new FakeBridge()
    .on('get_app_version', () => '1.0.3')
    .on('get_ebooks_library', () => [])
    .on('bring_window_to_front', () => null)
    .install();
}

export async function mountApp(bridge = startupBridge()) {
  const wrapper = mount(App, { attachTo: document.body });
  await settle();
  return { wrapper, bridge };
}

// Taken before any test fakes the timers: settling must always wait in real time.
const realSetTimeout = globalThis.setTimeout;

/**
 * Lets every pending promise, render and next-tick callback run, and the pages' zero-delay
 * timers too: those wait at least a millisecond, which a few promise flushes may not cover on
 * a busy machine.
 */
export async function settle() {
  for (let i = 0; i < 5; i += 1) await flushPromises();
  await new Promise((resolve) => realSetTimeout(resolve, 15));
  for (let i = 0; i < 5; i += 1) await flushPromises();
}

export async function openPage(wrapper, pageId) {
  await wrapper.get(`[data-page="${pageId}"]`).trigger('click');
  await settle();
}

/** A promise the test resolves by hand, to hold a command's answer back. */
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
