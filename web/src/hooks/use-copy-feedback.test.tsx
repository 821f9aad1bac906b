import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useCopyFeedback } from './use-copy-feedback';

function CopyButton({ text = 'payload' }: { text?: string }) {
  const [copied, copy] = useCopyFeedback(1800);
  return <button onClick={() => void copy(text)}>{copied ? 'done' : 'copy'}</button>;
}

function setClipboard(value: unknown) {
  Object.defineProperty(navigator, 'clipboard', { value, configurable: true });
}

// Lets the awaited clipboard write settle.
const settle = () => act(async () => {});

describe('useCopyFeedback', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    setClipboard(undefined);
  });

  it('confirms a write for its time, and the first timer of a series ends it', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    setClipboard({ writeText });
    render(<CopyButton />);
    const button = screen.getByRole('button');

    fireEvent.click(button);
    await settle();
    expect(button.textContent).toBe('done');
    expect(writeText).toHaveBeenCalledWith('payload');

    act(() => vi.advanceTimersByTime(1000));
    fireEvent.click(button);
    await settle();
    expect(button.textContent).toBe('done');

    act(() => vi.advanceTimersByTime(799));
    expect(button.textContent).toBe('done');
    act(() => vi.advanceTimersByTime(1));
    expect(button.textContent).toBe('copy');
  });

  it('shows nothing when the write is refused or there is no clipboard', async () => {
    for (const clipboard of [{ writeText: vi.fn().mockRejectedValue(new Error('denied')) }, undefined]) {
      setClipboard(clipboard);
      const { unmount } = render(<CopyButton />);
      fireEvent.click(screen.getByRole('button'));
      await settle();
      expect(screen.getByRole('button').textContent).toBe('copy');
      unmount();
    }
  });
});
