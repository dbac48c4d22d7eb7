import { nextTick, onMounted, watch } from 'vue';

/**
 * Takes a payload the frame received from the browser extension: `take` loads it unless the page
 * is converting, and once the view shows the result the frame's waiting hand-over is released so
 * it can bring the window forward and answer the extension. A payload left untaken during a
 * conversion stays in the frame's slot (a newer one replaces it); the hand-over is answered all
 * the same, and the page takes what waits there once the conversion ends: the extension was told
 * it arrived, so it must not stay unseen until yet another payload comes.
 */
export function useHandOver({ pending, clear, readyResolve, converting, take }) {
  function takePending() {
    const payload = pending.value;
    if (!payload) return;
    if (!converting.value) {
      take(payload);
      clear();
    }
    nextTick(() => {
      const resolve = readyResolve.value;
      if (typeof resolve === 'function') {
        readyResolve.value = null;
        resolve();
      }
    });
  }
  watch(converting, (busy) => {
    if (!busy) takePending();
  });
  return {
    takePending,
    watchPending: (options) => watch(pending, takePending, { deep: true, ...options }),
    takeOnMount: (when = () => true) => onMounted(() => when() && takePending()),
  };
}
