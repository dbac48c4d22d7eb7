import { beforeEach, describe, expect, it, vi } from 'vitest';
import { kSkippedVersionKey, parseVersion, updateType } from '../src/lib/versions.js';
import { deferred, mountApp, openPage, settle, startupBridge } from './support/mountApp.js';

const kHour = 60 * 60 * 1000;

beforeEach(() => localStorage.clear());

function available(version, body = 'Fixes.') {
  return { success: true, message: 'Update available', available: true, version, body };
}

/** The frame with its update checker; `replies` answers the checks in turn, the last one repeats. */
async function checker(replies, { current = '1.0.3', dialog = () => 'Ok' } = {}) {
  const queue = [...replies];
  const bridge = startupBridge()
    .on('get_app_version', () => current)
    .on('check_for_updates', () => {
      const next = queue.length > 1 ? queue.shift() : queue[0];
      return typeof next === 'function' ? next() : next;
    })
    .on('plugin:dialog|message', dialog);
  const { wrapper } = await mountApp(bridge);
  const banner = () => wrapper.find('.update-banner');
  const view = {
    shown: () => banner().exists(),
    text: () => banner().text(),
    buttons: () => banner().findAll('button').map((b) => b.text()),
    toast: () => (wrapper.find('.toast').exists() ? wrapper.get('.toast').text() : ''),
    dialogs: () => bridge.callsOf('plugin:dialog|message').map((c) => c.args),
    async manualCheck() {
      await openPage(wrapper, 'settings');
      await wrapper.get('.update-button').trigger('click');
      await settle();
    },
    async hourPasses() {
      vi.advanceTimersByTime(kHour);
      await settle();
    },
  };
  return { wrapper, bridge, view };
}

describe('version texts', () => {
  it.each([
    ['1.2.3', [1, 2, 3]],
    ['v1.10.0', [1, 10, 0]],
    ['1.2', [1, 2, 0]],
    ['2.0.x', [2, 0, 0]],
    ['1.2.3.4', [1, 2, 3]],
    ['', [0, 0, 0]],
  ])('%j reads as %j', (text, parts) => {
    expect(parseVersion(text)).toEqual(parts);
  });

  it.each([
    ['1.0.4', '1.0.3', 'patch'],
    ['1.1.0', '1.0.3', 'minor'],
    ['2.0.0', '1.0.3', 'major'],
    ['v1.10.0', '1.9.7', 'minor'],
    ['1.0.3', '1.0.3', 'patch'],
    ['1.0.0', '1.2.0', 'patch'],
  ])('%s against %s is a %s update', (published, current, type) => {
    expect(updateType(published, current)).toBe(type);
  });
});

describe('the banner', () => {
  it('offers a patch with notes, skip and install, and writes the patch line', async () => {
    const { wrapper, view } = await checker([available('1.0.4')]);
    expect(view.text()).toContain('Version 1.0.4 available');
    expect(view.buttons()).toEqual(["What's new", 'Update Now', 'Skip Version']);
    expect(console.log).toHaveBeenCalledWith('Patch update available (silent download not yet implemented)');
    // The banner sits above the sidebar and pages, not inside them.
    expect(wrapper.get('.app-root').element.children[0].classList.contains('update-banner')).toBe(true);
  });

  it.each([
    ['1.1.0', ["What's new", 'Update Now', 'Skip Version'], false],
    ['2.0.0', ["What's new", 'Update Now'], false],
  ])('%s: buttons %j, no patch line', async (version, buttons) => {
    const { view } = await checker([available(version)]);
    expect(view.buttons()).toEqual(buttons);
    expect(console.log).not.toHaveBeenCalledWith('Patch update available (silent download not yet implemented)');
  });

  it.each([
    ['no update', { success: true, available: false, version: '', message: '' }],
    ['an empty version', { success: true, available: true, version: '', message: '' }],
  ])('%s shows nothing', async (_name, reply) => {
    const { view } = await checker([reply]);
    expect(view.shown()).toBe(false);
  });

  it('shows the notes as text in their dialog and closes it three ways', async () => {
    const notes = '<img src=x onerror="alert(1)"> **bold**\nline two';
    const { wrapper, view } = await checker([available('1.0.4', notes)]);
    const overlay = () => document.body.querySelector('.notes-overlay');
    for (const close of ['.notes-cross', '.notes-close', '.notes-overlay']) {
      await wrapper.get('.notes-link').trigger('click');
      expect(overlay().parentElement).toBe(document.body);
      expect(overlay().querySelector('.notes-title').textContent).toBe("What's new in 1.0.4");
      const body = overlay().querySelector('.notes-body');
      expect(body.textContent).toBe(notes);
      expect(body.querySelector('img')).toBe(null);
      (close === '.notes-overlay' ? overlay() : overlay().querySelector(close)).click();
      await settle();
      expect(overlay()).toBe(null);
    }
    expect(view.shown()).toBe(true);
  });

  it('has no notes link when the notes are empty', async () => {
    const { view } = await checker([available('1.0.4', '')]);
    expect(view.buttons()).toEqual(['Update Now', 'Skip Version']);
  });
});

describe('skipping', () => {
  it('hides a skipped version on the hourly checks; a manual check shows it and forgets the skip', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const { wrapper, bridge, view } = await checker([available('1.1.0')]);
    await wrapper.findAll('.update-banner button').find((b) => b.text() === 'Skip Version').trigger('click');
    expect(view.shown()).toBe(false);
    expect(localStorage.getItem(kSkippedVersionKey)).toBe('1.1.0');

    await view.hourPasses();
    expect(bridge.callsOf('check_for_updates')).toHaveLength(2);
    expect(view.shown()).toBe(false);

    await view.manualCheck();
    expect(view.shown()).toBe(true);
    expect(localStorage.getItem(kSkippedVersionKey)).toBe(null);
  });

  it('an automatic check shows a major update even if it was skipped', async () => {
    localStorage.setItem(kSkippedVersionKey, '2.0.0');
    const { view } = await checker([available('2.0.0')]);
    expect(view.shown()).toBe(true);
    expect(localStorage.getItem(kSkippedVersionKey)).toBe('2.0.0');
  });

  it('a skip holds for that version only', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    localStorage.setItem(kSkippedVersionKey, '1.0.4');
    const { view } = await checker([available('1.0.4'), available('1.0.5')]);
    expect(view.shown()).toBe(false);
    await view.hourPasses();
    expect(view.text()).toContain('Version 1.0.5 available');
  });
});

describe('failures', () => {
  it('an automatic check without success asks in a dialog and blocks checks until it is closed', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const closed = deferred();
    const { bridge, view } = await checker([{ success: false, message: 'Update server unreachable' }], {
      dialog: () => closed.promise,
    });
    expect(view.dialogs()).toEqual([
      { message: 'Update server unreachable', title: 'Update Check Failed', kind: 'error' },
    ]);
    await view.manualCheck();
    expect(bridge.callsOf('check_for_updates')).toHaveLength(1);
    closed.resolve('Ok');
    await settle();
    vi.advanceTimersByTime(1500);
    await view.manualCheck();
    expect(bridge.callsOf('check_for_updates')).toHaveLength(2);
    expect(view.dialogs()).toHaveLength(1);
    expect(view.toast()).toContain('Update server unreachable');
  });

  it('a manual check that fails on the way says so; an automatic one is silent', async () => {
    const { view } = await checker([() => Promise.reject('connection refused')]);
    expect(view.toast()).toBe('');
    expect(view.dialogs()).toHaveLength(0);
    await view.manualCheck();
    expect(view.toast()).toContain('Failed to check for updates: connection refused');
  });

  it('asks for the version again at the next check after it failed', async () => {
    let versionCalls = 0;
    const bridge = startupBridge()
      .on('get_app_version', () => {
        versionCalls += 1;
        return versionCalls === 1 ? Promise.reject('busy') : '1.0.3';
      })
      .on('check_for_updates', () => available('1.0.4'));
    const { wrapper } = await mountApp(bridge);
    expect(wrapper.find('.update-banner').exists()).toBe(false);
    expect(bridge.callsOf('check_for_updates')).toHaveLength(0);
    await openPage(wrapper, 'settings');
    await wrapper.get('.update-button').trigger('click');
    await settle();
    expect(wrapper.get('.update-banner').text()).toContain('Version 1.0.4 available');
  });

  it.each([
    ['a reply without success', () => ({ success: false, message: 'Signature mismatch' }), 'Signature mismatch'],
    ['a failed call', () => Promise.reject('disk full'), 'Failed to install update: disk full'],
  ])('installing: %s is shown and the button comes back', async (_name, answer, text) => {
    const reply = deferred();
    const { wrapper, bridge, view } = await checker([available('1.0.4')]);
    bridge.on('install_update', () => reply.promise);
    const install = () => wrapper.findAll('.update-banner button').find((b) => /Update Now|Installing/.test(b.text()));
    await install().trigger('click');
    await install().trigger('click');
    await settle();
    expect(install().text()).toBe('Installing...');
    expect(install().element.disabled).toBe(true);
    expect(bridge.callsOf('install_update')).toHaveLength(1);
    Promise.resolve()
      .then(answer)
      .then(reply.resolve, reply.reject);
    await settle();
    expect(view.toast()).toContain(text);
    expect(install().text()).toBe('Update Now');
  });
});
