import { nextTick, onMounted, watch } from 'vue';

/**
 * Takes a payload the frame received from the browser extension: `take` loads it unless the page
 * is converting, and once the view shows the result the frame's waiting hand-over is released so
 * it can bring the window forward and answer the extension. A payload left untaken during a
 * conversion stays in the frame's slot; the hand-over is answered all the same.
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
  return {
    takePending,
    watchPending: (options) => watch(pending, takePending, { deep: true, ...options }),
    takeOnMount: (when = () => true) => onMounted(() => when() && takePending()),
  };
}
