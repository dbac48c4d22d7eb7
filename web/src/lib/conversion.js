import { errorText } from '../api/desktop.js';

/** The status-line record for a conversion reply. */
export function resultFromReply(reply) {
  return reply?.success
    ? { type: 'success', filename: reply.filename, file_path: reply.file_path }
    : { type: 'error', message: reply?.message };
}

/** The status-line record for a rejected conversion: the back end's text as it came. */
export function resultFromFailure(error) {
  return { type: 'error', message: errorText(error) };
}
