// The IPC call itself, apart from the command layer in desktop.js, so that the relaunch script
// loaded on demand can send its one command without importing the layer that loads it.

/** The global object the shell injects at document start. */
export function bridge() {
  const injected = globalThis.__TOMEWEAVE__;
  if (!injected) throw 'The desktop bridge is not available';
  return injected;
}

/** Sends one command; resolves with its JSON result, rejects with the back end's error string. */
export async function invoke(cmd, args = {}, options) {
  return bridge().core.invoke(cmd, args, options);
}
