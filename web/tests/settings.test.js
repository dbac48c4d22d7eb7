import { describe, expect, it, vi } from 'vitest';
import { portInRange } from '../src/lib/settings.js';
import { deferred, mountApp, openPage, settle, startupBridge } from './support/mountApp.js';

const kDownloads = '/home/reader/Downloads';

function stored(overrides = {}) {
  return {
    http_port: 8765,
    default_author: 'Ada',
    output_format: 'epub',
    kindle_email: null,
    sender_email: null,
    auto_send_to_kindle: true,
    output_directory: '/books',
    open_folder_after_conversion: false,
    keep_temp_files: true,
    network_timeout: 30,
    enable_image_optimization: false,
    enable_debug_mode: true,
    ...overrides,
  };
}

/** A bridge whose settings commands behave like the back end's: a save is read back next time. */
function settingsBridge(initial = stored(), { dialogAnswer = 'Cancel' } = {}) {
  let current = initial;
  return startupBridge()
    .on('plugin:path|resolve_directory', ({ directory }) =>
      directory === 7 ? kDownloads : Promise.reject('unexpected folder'),
    )
    .on('get_user_settings', () => current)
    .on('save_user_settings', ({ settings }) => {
      if (!Number.isInteger(settings.http_port)) return Promise.reject('invalid args `settings`');
      current = settings;
      return null;
    })
    .on('plugin:dialog|message', () => dialogAnswer)
    .on('plugin:process|restart', () => new Promise(() => {}));
}

async function settingsPage(bridge = settingsBridge()) {
  const { wrapper } = await mountApp(bridge);
  await openPage(wrapper, 'settings');
  const view = {
    port: () => wrapper.get('#http-port'),
    folder: () => wrapper.get('#output-directory').element.value,
    save: () => wrapper.get('.save-button'),
    note: () => wrapper.find('.restart-note').exists(),
    warning: () => wrapper.find('.port-warning').exists(),
    checkRow: () => wrapper.get('.check-row'),
    toast: () => (wrapper.find('.toast').exists() ? wrapper.get('.toast').text() : ''),
    saved: () => bridge.callsOf('save_user_settings').map((c) => c.args.settings),
    questions: () => bridge.callsOf('plugin:dialog|message').map((c) => c.args),
    async setPort(value) {
      await view.port().setValue(value);
      await settle();
    },
    async click(css) {
      await wrapper.get(css).trigger('click');
      await settle();
    },
  };
  return { wrapper, bridge, view };
}

describe('loading', () => {
  it('shows the stored settings and the version, with nothing to save', async () => {
    const { wrapper, view } = await settingsPage();
    expect(view.port().element.value).toBe('8765');
    expect(view.folder()).toBe('/books');
    expect(view.checkRow().attributes('aria-checked')).toBe('false');
    expect(wrapper.get('.version-text').text()).toBe('Current version: 1.0.3');
    expect(view.save().element.disabled).toBe(true);
    expect(view.note()).toBe(false);
  });

  it.each([
    ['null', null],
    ['blank', '   '],
  ])('a %s folder shows Downloads, and a save of another setting keeps it unset', async (_name, folder) => {
    const { view } = await settingsPage(settingsBridge(stored({ output_directory: folder })));
    expect(view.folder()).toBe(kDownloads);
    expect(view.save().element.disabled).toBe(true);
    await view.click('.check-row');
    await view.click('.save-button');
    expect(view.saved()).toHaveLength(1);
    expect(view.saved()[0].output_directory).toBe(null);
    expect(view.saved()[0].open_folder_after_conversion).toBe(true);
    expect(view.folder()).toBe(kDownloads);
  });

  it('falls back to the defaults when the settings cannot be read', async () => {
    const bridge = settingsBridge().fail('get_user_settings', 'disk gone');
    const { view } = await settingsPage(bridge);
    expect(console.error).toHaveBeenCalledWith('Failed to load settings:', 'disk gone');
    expect(view.toast()).toContain('Failed to load settings, using defaults');
    expect(view.port().element.value).toBe('8765');
    expect(view.checkRow().attributes('aria-checked')).toBe('true');
    expect(view.save().element.disabled).toBe(true);
  });

  it('loads the settings even when the version cannot be read', async () => {
    const { wrapper, view } = await settingsPage(settingsBridge().fail('get_app_version', 'no version'));
    expect(wrapper.get('.version-text').text()).toBe('Current version:');
    expect(view.folder()).toBe('/books');
    expect(view.toast()).toBe('');
  });

  it('sends blank addresses back as null and keeps the other fields as loaded', async () => {
    const { view } = await settingsPage(settingsBridge(stored({ kindle_email: '  ', sender_email: 'me@x.org' })));
    await view.click('.check-row');
    await view.click('.save-button');
    expect(view.saved()[0]).toEqual(
      stored({ kindle_email: null, sender_email: 'me@x.org', open_folder_after_conversion: true }),
    );
    expect(Object.keys(view.saved()[0])).toEqual(Object.keys(stored()));
  });
});

describe('the port', () => {
  it.each([
    [999, false],
    [1000, true],
    [8765, true],
    [65535, true],
    [65536, false],
    ['', false],
    [undefined, false],
  ])('%j is in range: %s', (port, expected) => {
    expect(portInRange(port)).toBe(expected);
  });

  it.each([
    ['500', true, true],
    ['70000', true, true],
    ['', true, true],
    ['1000', false, false],
  ])('typing %j: warning %s, Save disabled %s', async (value, warns, disabled) => {
    const { view } = await settingsPage();
    await view.setPort(value);
    expect(view.warning()).toBe(warns);
    expect(view.save().element.disabled).toBe(disabled);
    expect(view.note()).toBe(true);
  });

  it('a changed port asks once; Cancel keeps the program and a second save does not ask', async () => {
    const { bridge, view } = await settingsPage();
    await view.setPort('9000');
    expect(view.note()).toBe(true);
    await view.click('.save-button');
    expect(view.saved().map((s) => s.http_port)).toEqual([9000]);
    expect(view.questions()).toEqual([
      {
        message: 'Port changed. Restart to apply this change. Restart now?',
        title: 'Restart Required',
        kind: 'warning',
        buttons: 'OkCancel',
      },
    ]);
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(0);
    expect(view.note()).toBe(false);
    expect(view.save().element.disabled).toBe(true);

    await view.click('.check-row');
    await view.click('.save-button');
    expect(view.saved()).toHaveLength(2);
    expect(view.questions()).toHaveLength(1);
  });

  it('OK restarts the program after the save', async () => {
    const { bridge, view } = await settingsPage(settingsBridge(stored(), { dialogAnswer: 'Ok' }));
    await view.setPort('9001');
    await view.click('.save-button');
    // The restart script is loaded on demand, which may take longer than a settle.
    await vi.waitFor(() =>
      expect(bridge.log.filter((l) => /save_user|dialog|restart/.test(l))).toEqual([
        'invoke:save_user_settings',
        'invoke:plugin:dialog|message',
        'invoke:plugin:process|restart',
      ]),
    );
  });

  it('a save of another setting asks nothing', async () => {
    const { view } = await settingsPage();
    await view.click('.check-row');
    await view.click('.save-button');
    expect(view.saved()).toHaveLength(1);
    expect(view.questions()).toHaveLength(0);
  });

  it('a port the back end refuses keeps the form unsaved', async () => {
    const { view } = await settingsPage();
    await view.setPort('8765.5');
    await view.click('.save-button');
    expect(view.toast()).toContain('Failed to save settings');
    expect(console.error).toHaveBeenCalledWith('Failed to save settings:', 'invalid args `settings`');
    expect(view.save().element.disabled).toBe(false);
    expect(view.questions()).toHaveLength(0);
  });
});

describe('choosing the folder', () => {
  it('saves at once without the restart question; a later save asks', async () => {
    const bridge = settingsBridge().on('plugin:dialog|open', () => '/picked');
    const { view } = await settingsPage(bridge);
    await view.setPort('9000');
    await view.click('.browse-button');
    expect(bridge.callsOf('plugin:dialog|open')[0].args).toEqual({
      options: { directory: true, multiple: false, defaultPath: '/books' },
    });
    expect(view.folder()).toBe('/picked');
    expect(view.saved()).toEqual([stored({ output_directory: '/picked', http_port: 9000 })]);
    expect(view.questions()).toHaveLength(0);
    expect(view.note()).toBe(false);

    await view.click('.check-row');
    await view.click('.save-button');
    expect(view.questions()).toHaveLength(1);
  });

  it('starts in Downloads while no folder is set', async () => {
    const bridge = settingsBridge(stored({ output_directory: null })).on('plugin:dialog|open', () => null);
    const { view } = await settingsPage(bridge);
    await view.click('.browse-button');
    expect(bridge.callsOf('plugin:dialog|open')[0].args.options.defaultPath).toBe(kDownloads);
    expect(view.saved()).toHaveLength(0);
    expect(view.folder()).toBe(kDownloads);
  });

  it('does not store a port out of range along with the folder', async () => {
    const bridge = settingsBridge().on('plugin:dialog|open', () => '/picked');
    const { view } = await settingsPage(bridge);
    await view.setPort('80');
    await view.click('.browse-button');
    expect(view.saved().map((s) => [s.http_port, s.output_directory])).toEqual([[8765, '/picked']]);
    expect(view.warning()).toBe(true);
    expect(view.save().element.disabled).toBe(true);
  });

  it.each([
    ['the picker', (b) => b.fail('plugin:dialog|open', 'no portal'), '/books'],
    ['the save', (b) => b.on('plugin:dialog|open', () => '/picked').fail('save_user_settings', 'read-only'), '/picked'],
  ])('a failure of %s is reported', async (_name, script, folder) => {
    const bridge = settingsBridge();
    script(bridge);
    const { view } = await settingsPage(bridge);
    await view.click('.browse-button');
    expect(view.toast()).toContain('Failed to select directory');
    expect(view.folder()).toBe(folder);
    expect(view.save().element.disabled).toBe(folder === '/books');
  });
});

describe('reset and updates', () => {
  it('reset puts every default into the form without saving it', async () => {
    const { view } = await settingsPage();
    await view.click('.reset-button');
    expect(view.saved()).toHaveLength(0);
    expect(view.folder()).toBe(kDownloads);
    expect(view.checkRow().attributes('aria-checked')).toBe('true');
    await view.click('.save-button');
    expect(view.saved()).toEqual([
      {
        http_port: 8765,
        default_author: 'Tomeweave User',
        output_format: 'epub',
        kindle_email: null,
        sender_email: null,
        auto_send_to_kindle: false,
        output_directory: null,
        open_folder_after_conversion: true,
        keep_temp_files: false,
        network_timeout: 60,
        enable_image_optimization: true,
        enable_debug_mode: false,
      },
    ]);
  });

  it('"Check for Updates" reads "Checking..." for 1.5 s, however long the check takes', async () => {
    const reply = deferred();
    const bridge = settingsBridge();
    const { wrapper, view } = await settingsPage(bridge);
    bridge.on('check_for_updates', () => reply.promise);
    vi.useFakeTimers();
    const button = () => wrapper.get('.update-button');
    await button().trigger('click');
    await button().trigger('click');
    expect(button().text()).toBe('Checking...');
    expect(button().element.disabled).toBe(true);
    vi.advanceTimersByTime(1499);
    await wrapper.vm.$nextTick();
    expect(button().text()).toBe('Checking...');
    vi.advanceTimersByTime(1);
    await wrapper.vm.$nextTick();
    expect(button().text()).toBe('Check for Updates');
    vi.useRealTimers();
    await settle();
    expect(bridge.callsOf('check_for_updates')).toHaveLength(2);
    reply.resolve({ success: true, available: false, message: '', version: '' });
    await settle();
    expect(view.toast()).toBe('');
  });
});
