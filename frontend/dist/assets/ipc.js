// The page half of the command bridge: invoke, listen/emit and channels.
// The protocol is described in frontend/README.md.

const bridge = globalThis.webkit?.messageHandlers?.zorva;

const listeners = new Map(); // event name -> Map(listener id -> handler)
const channels = new Map(); // channel id -> Channel
let nextChannelId = 1;

// Called by the native side (never by the page's own code) for each pushed
// event and channel message. `data` is JSON text.
function receive(kind, target, data) {
  let value;
  try {
    value = JSON.parse(data);
  } catch {
    return false;
  }
  if (kind === 'event') {
    const handlers = listeners.get(target);
    if (!handlers) return false;
    for (const handler of [...handlers.values()]) {
      try {
        handler({ event: target, payload: value });
      } catch (error) {
        console.error(error);
      }
    }
    return true;
  }
  if (kind === 'channel') {
    const channel = channels.get(Number(target));
    if (!channel) return false;
    channel._deliver(value);
    return true;
  }
  return false;
}

Object.defineProperty(globalThis, '__zorvaIpcReceive', {
  value: receive,
  writable: false,
  configurable: false,
  enumerable: false,
});

// True when the page is shown by the application (the bridge exists).
export const available = Boolean(bridge);

// Calls a command by name with a JSON object of arguments. Resolves with the
// command's reply, rejects with its failure value (any JSON value).
export async function invoke(cmd, args = {}) {
  if (!bridge) throw 'The command bridge is not available on this page.';
  const text = await bridge.postMessage(JSON.stringify({ cmd, args }));
  const settled = JSON.parse(text);
  if (settled.ok) return settled.value;
  throw settled.error;
}

// Subscribes `handler` to an event; resolves with a function that ends the
// subscription. The handler receives {event, payload}.
export async function listen(event, handler) {
  const id = await invoke('plugin:event|listen', { event });
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Map();
    listeners.set(event, handlers);
  }
  handlers.set(id, handler);
  return async () => {
    handlers.delete(id);
    if (handlers.size === 0) listeners.delete(event);
    await invoke('plugin:event|unlisten', { event, eventId: id });
  };
}

// Emits an event to every window's listeners, or to one window's.
export function emit(event, payload = null) {
  return invoke('plugin:event|emit', { event, payload });
}
export function emitTo(target, event, payload = null) {
  return invoke('plugin:event|emit_to', { target, event, payload });
}

// A streaming channel: pass it as a command argument; the native side then
// sends messages on it, in order, for as long as the page lives.
export class Channel {
  constructor(onmessage = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, this);
  }

  _deliver(message) {
    try {
      this.onmessage(message);
    } catch (error) {
      console.error(error);
    }
  }

  // Stops delivering messages to this channel.
  close() {
    channels.delete(this.id);
  }

  toJSON() {
    return this.id;
  }
}
