// A stand-in for the object the shell injects as window.__TOMEWEAVE__: it records every call,
// answers commands from scripted handlers and delivers events to the page's listeners.

// Every name the real router and the shell's plug-ins answer; any other name is refused as the
// router refuses it, so a misspelled command fails the page's tests instead of answering null.
export const knownCommands = new Set([
  'search_ebooks',
  'get_ebooks_library',
  'update_ebook_favorite',
  'update_ebook_notes',
  'update_ebook_tags',
  'update_ebook_last_accessed',
  'delete_ebook_from_library',
  'get_conversion_history',
  'get_conversion_statistics',
  'get_draft_tabs_db',
  'get_draft_urls_db',
  'list_draft_tabs_db',
  'list_draft_urls_db',
  'delete_draft_db',
  'list_tabs_projects',
  'list_urls_projects',
  'delete_tabs_project',
  'delete_urls_project',
  'get_draft_tabs_project',
  'get_draft_urls_project',
  'list_draft_tabs_projects',
  'list_draft_urls_projects',
  'delete_draft_tabs_project',
  'delete_draft_urls_project',
  'migrate_file_storage_to_db',
  'convert_tabs_to_epub',
  'convert_urls_to_epub',
  'convert_draft_tabs_db',
  'convert_draft_urls_db',
  'convert_stored_tabs_project',
  'convert_stored_urls_project',
  'convert_draft_tabs_project',
  'convert_draft_urls_project',
  'convert_pdf_to_epub',
  'extract_pdf_formulas_step1',
  'resume_pdf_conversion',
  'get_pdf_page_count',
  'request_magic_link',
  'check_magic_link_status',
  'get_kindle_settings',
  'set_kindle_email',
  'send_epub_to_kindle',
  'list_rss_subscriptions',
  'add_rss_subscription',
  'update_rss_subscription',
  'remove_rss_subscription',
  'store_email',
  'get_stored_email',
  'clear_stored_email',
  'get_user_settings',
  'save_user_settings',
  'reveal_file_in_folder',
  'bring_window_to_front',
  'bring_window_to_front_and_navigate',
  'get_app_version',
  'health_check',
  'check_for_updates',
  'install_update',
  'plugin:event|listen',
  'plugin:event|unlisten',
  'plugin:event|emit',
  'plugin:event|emit_to',
  'plugin:window|destroy',
  'plugin:window|close',
  'plugin:dialog|open',
  'plugin:dialog|save',
  'plugin:dialog|message',
  'plugin:fs|stat',
  'plugin:opener|open_url',
  'plugin:path|resolve_directory',
  'plugin:path|join',
  'plugin:process|exit',
  'plugin:process|restart',
  'plugin:app|version',
  'plugin:app|name',
  'plugin:app|identifier',
]);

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
