import { beforeEach, describe, expect, it } from 'vitest';
import { useDesktopApi } from '../src/api/desktop.js';
import { FakeBridge, knownCommands } from './support/fakeBridge.js';

let bridge;
beforeEach(() => {
  bridge = new FakeBridge().install();
});

const formSettings = {
  httpPort: 8765,
  defaultAuthor: 'Tomeweave User',
  outputFormat: 'epub',
  kindleEmail: '',
  senderEmail: ' me@example.com ',
  autoSendToKindle: false,
  outputDirectory: '   ',
  openFolderAfterConversion: true,
  keepTempFiles: false,
  networkTimeout: 30,
  enableImageOptimization: true,
  enableDebugMode: false,
};

describe('argument shapes', () => {
  it('asks for the whole library with an explicit null limit', async () => {
    await useDesktopApi().getEbooksLibrary();
    expect(bridge.callsOf('get_ebooks_library')[0].args).toEqual({ limit: null });
  });

  it('removes a library row but keeps the file unless asked', async () => {
    await useDesktopApi().deleteEbookFromLibrary('b1');
    expect(bridge.callsOf('delete_ebook_from_library')[0].args).toEqual({
      ebookId: 'b1',
      deleteFile: false,
    });
  });

  it('leaves an absent author out of a PDF request instead of sending null', async () => {
    await useDesktopApi().convertPdfToEpub({ pdf_path: '/a.pdf', ebook_title: 'A', ebook_author: undefined });
    expect(bridge.callsOf('convert_pdf_to_epub')[0].args.request).not.toHaveProperty('ebook_author');
  });

  it('writes all twelve settings in order, blank texts as null and others untrimmed', async () => {
    await useDesktopApi().saveUserSettings(formSettings);
    const sent = bridge.callsOf('save_user_settings')[0].args.settings;
    expect(Object.keys(sent)).toEqual([
      'http_port',
      'default_author',
      'output_format',
      'kindle_email',
      'sender_email',
      'auto_send_to_kindle',
      'output_directory',
      'open_folder_after_conversion',
      'keep_temp_files',
      'network_timeout',
      'enable_image_optimization',
      'enable_debug_mode',
    ]);
    expect(sent.kindle_email).toBeNull();
    expect(sent.output_directory).toBeNull();
    expect(sent.sender_email).toBe(' me@example.com ');
  });
});

describe('answer mapping', () => {
  it('reads stored null texts as empty fields', async () => {
    bridge.on('get_user_settings', () => ({
      http_port: 8765,
      kindle_email: null,
      sender_email: null,
      output_directory: null,
    }));
    const settings = await useDesktopApi().getUserSettings();
    expect(settings).toMatchObject({ httpPort: 8765, kindleEmail: '', senderEmail: '', outputDirectory: '' });
  });

  it('maps library rows to camel case, dropping nulls and defaulting tags', async () => {
    bridge.on('get_ebooks_library', () => [
      {
        id: 'b1',
        title: 'T',
        original_format: 'urls',
        file_path: '/out/T.epub',
        filename: 'T.epub',
        file_size: null,
        created_at: 1700000000,
        last_accessed: null,
        tags: null,
        notes: null,
        is_favorite: false,
        conversion_history_id: 'h1',
      },
    ]);
    const [book] = await useDesktopApi().getEbooksLibrary();
    expect(book).toEqual({
      id: 'b1',
      title: 'T',
      source: 'urls',
      filePath: '/out/T.epub',
      filename: 'T.epub',
      createdAt: 1700000000,
      tags: [],
      isFavorite: false,
      conversionHistoryId: 'h1',
    });
  });
});

describe('failure policies', () => {
  it.each([
    ['getEbooksLibrary', 'get_ebooks_library', []],
    ['deleteEbookFromLibrary', 'delete_ebook_from_library', false],
    ['bringWindowToFront', 'bring_window_to_front', false],
    ['getDraftTabsProject', 'get_draft_tabs_project', null],
  ])('%s answers its fallback instead of failing', async (wrapper, cmd, fallback) => {
    bridge.fail(cmd, 'boom');
    await expect(useDesktopApi()[wrapper]('x')).resolves.toEqual(fallback);
    expect(console.error).toHaveBeenCalled();
  });

  it('turns a conversion failure into an Error carrying the back end text', async () => {
    bridge.fail('convert_urls_to_epub', 'Failed to convert URLs: x');
    const failure = await useDesktopApi().convertUrlsToEpub({}).catch((e) => e);
    expect(failure).toBeInstanceOf(Error);
    expect(failure.message).toBe('Failed to convert URLs: x');
  });

  it('passes update and reveal failures on unchanged', async () => {
    bridge.fail('check_for_updates', 'offline').fail('reveal_file_in_folder', 'FILE_NOT_FOUND');
    await expect(useDesktopApi().checkForUpdates()).rejects.toBe('offline');
    await expect(useDesktopApi().revealFileInFolder('/gone.epub')).rejects.toBe('FILE_NOT_FOUND');
  });
});

describe('command names', () => {
  it('refuses a name the back end does not have, as the router does', async () => {
    await expect(useDesktopApi().invoke('get_ebook_library', {})).rejects.toBe(
      'Command get_ebook_library not found',
    );
  });

  it('gives every wrapper a command the back end has', async () => {
    const api = useDesktopApi();
    const wrappers = Object.entries(api).filter(([name]) => name !== 'invoke');
    for (const [, wrapper] of wrappers) {
      try {
        await wrapper('x', false);
      } catch {
        // Failures are the wrappers' business; only the names they send are looked at here.
      }
    }
    const unknown = bridge.calls.map((c) => c.cmd).filter((cmd) => !knownCommands.has(cmd));
    expect(unknown).toEqual([]);
    expect(new Set(bridge.calls.map((c) => c.cmd)).size).toBe(wrappers.length);
  });
});
