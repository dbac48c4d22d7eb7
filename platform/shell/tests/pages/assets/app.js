// Proves that module scripts run from the application scheme and that the bridge is there
// before any page script.
window.fixture = { moduleRan: true, bridgeAtStart: typeof window.__TOMEWEAVE__ === "object" };
const app = document.getElementById("app");
if (app) app.textContent = "module ran";
requestAnimationFrame(() => window.__TOMEWEAVE__.core.invoke("first_paint").catch(() => {}));
