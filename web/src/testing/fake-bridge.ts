// A stand-in for the shell's injected bridge: records every call and answers
// from a table of handlers. A handler that throws becomes a failed envelope.
import type { Bridge, Envelope } from '../lib/api-client';

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export class CommandFailure {
  constructor(readonly message: string) {}
}

export function fail(message: string): Handler {
  return () => {
    throw new CommandFailure(message);
  };
}

export interface FakeBridge {
  calls: Call[];
  handlers: Record<string, Handler>;
  commands(): string[];
}

export function installBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const fake: FakeBridge = {
    calls: [],
    handlers: { ...handlers },
    commands: () => fake.calls.map((c) => c.command),
  };
  const bridge: Bridge = {
    async invoke(command, args): Promise<Envelope> {
      const copy = structuredClone(args) as Record<string, unknown>;
      fake.calls.push({ command, args: copy });
      const handler = fake.handlers[command];
      if (!handler) return { ok: false, error: `Command ${command} not found` };
      try {
        const value = await handler(copy);
        return { ok: true, value: value === undefined ? null : structuredClone(value) };
      } catch (e) {
        if (e instanceof CommandFailure) return { ok: false, error: e.message };
        throw e;
      }
    },
  };
  Object.defineProperty(window, '__TOVRIN_BRIDGE__', {
    value: Object.freeze(bridge),
    configurable: true,
    writable: false,
  });
  return fake;
}

export function removeBridge(): void {
  delete (window as { __TOVRIN_BRIDGE__?: unknown }).__TOVRIN_BRIDGE__;
}

// A promise the test settles by hand, to order overlapping actions.
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
