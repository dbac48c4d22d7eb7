// A stand-in for the object the shell injects as window.__TOMEWEAVE__: it records every call,
// answers commands from scripted handlers and delivers events to the page's listeners.

import { readFileSync } from 'node:fs';

// Every name the real router and the shell's plug-ins answer, as the build wrote them from the
// command table; any other name is refused as the router refuses it, so a misspelled command
// fails the page's tests instead of answering null.
export const knownCommands = new Set(commandNames());

function commandNames() {
  // The test configuration names the file (vite.config.js).
  const file = process.env.TW_COMMAND_NAMES;
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch (error) {
    throw new Error(
      `The back end's command names are not at ${file} (${error.message}): build the program ` +
        'first (./scripts/build.sh build/ci), or name the file in TW_COMMAND_NAMES.',
      { cause: error },
    );
  }
}

export class FakeBridge {
  constructor(label = 'main') {
    this.calls = [];
    this.log = [];
    this.handlers = new Map();
    this.listeners = [];
    this.closeHandlers = [];
    this.nextId = 1;
    const bridge = this;
    this.core = {
      invoke(cmd, args = {}) {
        // Cloning through JSON is what the real transport does: absent keys vanish, nulls stay.
        const sent = args === undefined ? undefined : JSON.parse(JSON.stringify(args));
        bridge.calls.push({ cmd, args: sent });
        bridge.log.push(`invoke:${cmd}`);
        if (!knownCommands.has(cmd)) return Promise.reject(`Command ${cmd} not found`);
        const handler = bridge.handlers.get(cmd);
        if (!handler) return Promise.resolve(null);
        try {
          return Promise.resolve(handler(sent));
        } catch (error) {
          return Promise.reject(error);
        }
      },
    };
    this.event = {
      listen(name, handler, options) {
        const id = bridge.nextId++;
        bridge.listeners.push({ id, name, handler, options });
        return Promise.resolve(() => {
          bridge.listeners = bridge.listeners.filter((l) => l.id !== id);
        });
      },
      emit(name, payload) {
        bridge.log.push(`emit:${name}`);
        bridge.emitted.push({ name, payload });
        return Promise.resolve();
      },
    };
    this.emitted = [];
    this.window = {
      label,
      // As the shell's layer does: a close the handler did not prevent destroys the window.
      onCloseRequested(handler) {
        const guarded = async (event) => {
          let prevented = false;
          await handler({ ...event, preventDefault: () => (prevented = true) });
          if (prevented) event.preventDefault();
          else await bridge.core.invoke('plugin:window|destroy', { label });
        };
        bridge.closeHandlers.push(guarded);
        return Promise.resolve(() => {
          bridge.closeHandlers = bridge.closeHandlers.filter((h) => h !== guarded);
        });
      },
    };
  }

  /** Scripts a command: a function of the arguments, whose throw becomes a rejection. */
  on(cmd, handler) {
    // A test that scripts a name the back end does not have would hide the same misspelling.
    if (!knownCommands.has(cmd)) throw new Error(`FakeBridge: no command ${cmd} in the back end`);
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Scripts a command that fails with the back end's plain error string. */
  fail(cmd, text) {
    return this.on(cmd, () => Promise.reject(text));
  }

  listening(name) {
    return this.listeners.filter((l) => l.name === name);
  }

  /** Delivers an event to every listener of that name, as the shell does. */
  async deliver(name, payload) {
    const results = this.listening(name).map((l) => l.handler({ event: name, id: l.id, payload }));
    return Promise.all(results);
  }

  /** The user closes the window: runs the close handlers, tells whether one prevented it. */
  async requestClose() {
    let prevented = false;
    const event = {
      preventDefault() {
        prevented = true;
      },
    };
    for (const handler of this.closeHandlers) await handler(event);
    return prevented;
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  install() {
    globalThis.__TOMEWEAVE__ = this;
    return this;
  }
}
