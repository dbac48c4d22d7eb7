import { ref } from 'vue';
import { errorText, invoke } from '../api/desktop.js';

export const kKindleNotConfiguredMessage =
  'No Kindle address is set up for your account yet. Add your Kindle e-mail address in your Tomeweave account, then send again.';

/** The "Send to Kindle" action the conversion pages share. */
export function useKindleDelivery(showStatus) {
  const sending = ref(false);
  async function send(epubPath, bookTitle) {
    sending.value = true;
    try {
      await invoke('send_epub_to_kindle', { epubPath, bookTitle });
      showStatus('Sent to Kindle! Check your device.', 'success');
    } catch (error) {
      const text = errorText(error);
      showStatus(text.includes('kindle_not_configured') ? kKindleNotConfiguredMessage : text, 'error');
    } finally {
      sending.value = false;
    }
  }
  return { sending, send };
}
