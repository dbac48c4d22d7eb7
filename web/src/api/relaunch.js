import { invoke } from './ipc.js';

/** Asks the shell to restart the program; it does not come back. */
export async function relaunch() {
  await invoke('plugin:process|restart');
}
