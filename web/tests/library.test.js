import { describe, expect, it } from 'vitest';
import { mountApp, openPage, settle, startupBridge } from './support/mountApp.js';

function storedBooks(count) {
  return Array.from({ length: count }, (_, i) => ({
    id: `b${i + 1}`,
    title: `Book ${i + 1}`,
    original_format: 'tabs',
    file_path: `/out/Book ${i + 1}.epub`,
    filename: `Book ${i + 1}.epub`,
    file_size: 2048,
    created_at: 1736280000,
    tags: [],
    is_favorite: false,
  }));
}

async function libraryWith(count) {
  let books = storedBooks(count);
  const bridge = startupBridge().on('get_ebooks_library', () => books);
  bridge.on('delete_ebook_from_library', ({ ebookId }) => {
    books = books.filter((b) => b.id !== ebookId);
    return null;
  });
  const { wrapper } = await mountApp(bridge);
  return { wrapper, bridge };
}

const rowTitles = (wrapper) => wrapper.findAll('.book-title').map((t) => t.text());
const footer = (wrapper) => wrapper.get('.footer-count').text();
const button = (wrapper, text) => wrapper.findAll('button').find((b) => b.text() === text);

describe('library page', () => {
  it('shows only the empty view for an empty library', async () => {
    const { wrapper } = await libraryWith(0);
    expect(wrapper.text()).toContain('No ebooks yet');
    expect(wrapper.text()).toContain('Use the browser plugin or conversion center to create your first ebook');
    expect(wrapper.find('table').exists()).toBe(false);
    expect(wrapper.find('.footer').exists()).toBe(false);
  });

  it('tells a failed load apart from an empty library', async () => {
    const bridge = startupBridge().fail('get_ebooks_library', 'Failed to get ebooks: locked');
    const { wrapper } = await mountApp(bridge);
    expect(wrapper.text()).toContain('Failed to load library');
    expect(wrapper.text()).not.toContain('No ebooks yet');
    expect(console.error).toHaveBeenCalledWith('Failed to load library:', 'Failed to get ebooks: locked');
  });

  it('counts a single book in the singular', async () => {
    const { wrapper } = await libraryWith(1);
    expect(footer(wrapper)).toBe('Showing 1 to 1 of 1 book');
  });

  it('pages ten books at a time', async () => {
    const { wrapper } = await libraryWith(25);
    expect(rowTitles(wrapper)).toHaveLength(10);
    expect(button(wrapper, 'Previous').element.disabled).toBe(true);
    await button(wrapper, 'Next').trigger('click');
    await button(wrapper, 'Next').trigger('click');
    expect(rowTitles(wrapper)).toEqual(['Book 21', 'Book 22', 'Book 23', 'Book 24', 'Book 25']);
    expect(footer(wrapper)).toBe('Showing 21 to 25 of 25 books');
    expect(wrapper.get('.pager-text').text()).toBe('Page 3 of 3');
    expect(button(wrapper, 'Next').element.disabled).toBe(true);
  });

  it('deletes after confirmation, keeps the file, and falls back to page 1', async () => {
    const { wrapper, bridge } = await libraryWith(21);
    await button(wrapper, 'Next').trigger('click');
    await button(wrapper, 'Next').trigger('click');
    expect(rowTitles(wrapper)).toEqual(['Book 21']);

    await wrapper.get('.icon-action.delete').trigger('click');
    expect(wrapper.get('.modal-text').text()).toBe(
      'Are you sure you want to delete "Book 21"? This action cannot be undone.',
    );
    await wrapper.get('.modal-delete').trigger('click');
    await settle();
    expect(bridge.callsOf('delete_ebook_from_library')[0].args).toEqual({ ebookId: 'b21', deleteFile: false });
    expect(wrapper.find('.modal-panel').exists()).toBe(false);
    expect(wrapper.get('.pager-text').text()).toBe('Page 1 of 2');
    expect(footer(wrapper)).toBe('Showing 1 to 10 of 20 books');
  });

  it('removes nothing when the confirmation is cancelled or its backdrop clicked', async () => {
    const { wrapper, bridge } = await libraryWith(3);
    for (const dismiss of ['.modal-cancel', '.modal-backdrop']) {
      await wrapper.get('.icon-action.delete').trigger('click');
      await wrapper.get('.modal-panel').trigger('click');
      expect(wrapper.find('.modal-panel').exists()).toBe(true);
      await wrapper.get(dismiss).trigger('click');
      expect(wrapper.find('.modal-panel').exists()).toBe(false);
    }
    expect(bridge.callsOf('delete_ebook_from_library')).toHaveLength(0);
    expect(rowTitles(wrapper)).toHaveLength(3);
  });

  it('reports a failed delete without reloading', async () => {
    const { wrapper, bridge } = await libraryWith(2);
    bridge.fail('delete_ebook_from_library', 'Failed to delete ebook: gone');
    const loads = bridge.callsOf('get_ebooks_library').length;
    await wrapper.get('.icon-action.delete').trigger('click');
    await wrapper.get('.modal-delete').trigger('click');
    await settle();
    expect(wrapper.get('.toast').text()).toContain('Failed to delete book');
    expect(wrapper.find('.modal-panel').exists()).toBe(false);
    expect(bridge.callsOf('get_ebooks_library')).toHaveLength(loads);
  });

  it.each([
    ['FILE_NOT_FOUND', 'File no longer exists'],
    ['Failed to reveal file: no file manager', 'Failed to open folder'],
  ])('a reveal failing with %s shows %s and keeps the row', async (failure, message) => {
    const { wrapper, bridge } = await libraryWith(1);
    bridge.fail('reveal_file_in_folder', failure);
    await wrapper.get('.icon-action.reveal').trigger('click');
    await settle();
    expect(bridge.callsOf('reveal_file_in_folder')[0].args).toEqual({ filePath: '/out/Book 1.epub' });
    expect(wrapper.get('.toast').text()).toContain(message);
    expect(rowTitles(wrapper)).toEqual(['Book 1']);
  });

  it('reloads every time it is shown and keeps the page it was on', async () => {
    const { wrapper, bridge } = await libraryWith(25);
    await button(wrapper, 'Next').trigger('click');
    await openPage(wrapper, 'urls');
    await openPage(wrapper, 'library');
    expect(bridge.callsOf('get_ebooks_library')).toHaveLength(2);
    expect(wrapper.get('.pager-text').text()).toBe('Page 2 of 3');
  });

  it('shows missing dates and sizes as Unknown and N/A', async () => {
    const bridge = startupBridge().on('get_ebooks_library', () => [
      { id: 'x', title: 'X', file_path: '/x.epub', file_size: null, created_at: null },
    ]);
    const { wrapper } = await mountApp(bridge);
    expect(wrapper.findAll('.meta-cell').map((c) => c.text())).toEqual(['Unknown', 'N/A']);
  });
});
