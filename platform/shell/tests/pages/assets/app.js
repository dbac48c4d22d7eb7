// Proves that module scripts run from the application scheme and that the bridge is there
// before any page script.
window.fixture = { moduleRan: true, bridgeAtStart: typeof window.__TOMEWEAVE__ === "object" };
document.getElementById("app").textContent = "module ran";
