// The Settings page's form rules, apart from the page so they can be read in one place.

export const kMinPort = 1000;
export const kMaxPort = 65535;

/**
 * The form's values for a fresh install and for "Reset". The output folder stays unset: the
 * conversions then write to the Downloads folder, and the page shows that folder.
 */
export function defaultSettings() {
  return {
    httpPort: 8765,
    defaultAuthor: 'Tomeweave User',
    outputFormat: 'epub',
    kindleEmail: '',
    senderEmail: '',
    autoSendToKindle: false,
    outputDirectory: '',
    openFolderAfterConversion: true,
    keepTempFiles: false,
    networkTimeout: 60,
    enableImageOptimization: true,
    enableDebugMode: false,
  };
}

/** Whether the number field's value is a port the page lets through; empty counts as too low. */
export function portInRange(port) {
  return typeof port === 'number' && port >= kMinPort && port <= kMaxPort;
}

/**
 * What a save outside the Save button (the folder picker) may store: the whole form, except a
 * port that is out of range, for which the one last saved stands in.
 */
export function storableCopy(form, saved) {
  return { ...form, httpPort: portInRange(form.httpPort) ? form.httpPort : saved.httpPort };
}
