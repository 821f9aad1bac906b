import { useCallback, useEffect, useRef, useState } from 'react';

// Writes text to the clipboard and shows a confirmation for `ms` after each
// successful write. Every write starts its own timer, so the first timer of a
// quick series ends the confirmation. A missing clipboard or a refused write
// shows nothing.
export function useCopyFeedback(ms: number): [boolean, (text: string) => Promise<void>] {
  const [copied, setCopied] = useState(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const pending = timers.current;
    return () => {
      pending.forEach(clearTimeout);
      pending.clear();
    };
  }, []);

  const copy = useCallback(
    async (text: string) => {
      const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
      if (!clipboard) return;
      try {
        await clipboard.writeText(text);
      } catch {
        return;
      }
      setCopied(true);
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        setCopied(false);
      }, ms);
      timers.current.add(timer);
    },
    [ms],
  );

  return [copied, copy];
}
