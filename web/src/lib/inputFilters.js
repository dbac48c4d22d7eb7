// The window is an application, not a browser: no context menu, no reload, no developer tools or
// page source from the keyboard. The shell keeps developer extras off as well; this only keeps
// the keys from doing anything visible.
function isBlockedKey(event) {
  const command = event.ctrlKey || event.metaKey;
  const key = event.key;
  if (key === 'F5' || key === 'F12') return true;
  if (command && (key === 'r' || key === 'R')) return true;
  if (command && event.shiftKey && (key === 'i' || key === 'I')) return true;
  if (command && (key === 'u' || key === 'U')) return true;
  return false;
}

export function installInputFilters(target) {
  target.addEventListener('contextmenu', (event) => event.preventDefault());
  target.addEventListener(
    'keydown',
    (event) => {
      if (isBlockedKey(event)) {
        event.preventDefault();
        event.stopPropagation();
      }
    },
    true,
  );
}
