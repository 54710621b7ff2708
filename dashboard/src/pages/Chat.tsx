import { useEffect, useRef, useState } from 'preact/hooks';
import { formatDateTime } from '../format';
import { useSessionList } from '../live-hooks';
import { api, chatSeen, chatWaiting, live, refreshUnread } from '../state';
import { Button, Card, ErrorBox, Loading, inputValue, message, useAction, useAsync, useValue } from '../ui';

interface ChatMessage {
  id: number;
  clientMac: string;
  sender: 'operator' | 'client';
  message: string;
  read?: boolean;
  createdAt: string;
}

const MAX_LEN = 500;

// Devices worth a conversation: any that wrote since the page opened (marked until opened),
// those with a session and the recently seen ones.
function useDevices(): { macs: string[]; waiting: ReadonlySet<string> } {
  const sessionMacs = useSessionList();
  const clients = useAsync(() =>
    api.get<{ clients: { mac: string }[] }>('/api/admin/clients?page=1&limit=100').then((r) => r.clients.map((c) => c.mac)),
  );
  const waiting = useValue(chatWaiting);
  const macs = [...new Set([...waiting, ...sessionMacs, ...(clients.data ?? [])])];
  return { macs, waiting };
}

function Conversation(props: { mac: string }) {
  const { mac } = props;
  const [messages, setMessages] = useState<ChatMessage[] | null>(null);
  const [error, setError] = useState('');
  const [text, setText] = useState('');
  const [run, busy, sendError] = useAction();
  const end = useRef<HTMLDivElement>(null);
  const path = `/api/admin/chat/${encodeURIComponent(mac)}`;

  useEffect(() => {
    let alive = true;
    setMessages(null);
    api
      .get<ChatMessage[]>(`${path}?limit=100`)
      .then((list) => {
        if (!alive) return;
        setMessages((list ?? []).slice().reverse());
        return api.post(`${path}/read`).then(refreshUnread);
      })
      .catch((e) => alive && setError(message(e)));
    const off = live.on('chat:message', (m: ChatMessage) => {
      if (m?.clientMac !== mac) return;
      chatSeen(mac);
      setMessages((list) => (list && !list.some((x) => x.id === m.id) ? [...list, m] : list));
      api.post(`${path}/read`).then(refreshUnread).catch(() => {});
    });
    return () => {
      alive = false;
      off();
    };
  }, [mac]);

  useEffect(() => end.current?.scrollIntoView?.({ block: 'end' }), [messages]);

  async function send(e: Event) {
    e.preventDefault();
    const body = text.trim();
    if (!body) return;
    const ok = await run(async () => {
      const m = await api.post<ChatMessage>(path, { message: body });
      setMessages((list) => [...(list ?? []), m]);
    });
    if (ok) setText('');
  }

  return (
    <div class="conversation" data-testid="conversation">
      <h3 class="mono">{mac}</h3>
      <ErrorBox error={error} />
      {!messages && !error && <Loading />}
      <ol class="messages">
        {messages?.length === 0 && <li class="muted">No messages yet.</li>}
        {messages?.map((m) => (
          <li key={m.id} class={`msg ${m.sender}`}>
            <span class="body">{m.message}</span>
            <span class="meta">{formatDateTime(m.createdAt)}</span>
          </li>
        ))}
      </ol>
      <div ref={end} />
      <form class="send" onSubmit={send}>
        <input
          aria-label="Message"
          value={text}
          maxLength={MAX_LEN}
          placeholder="Write to this device"
          onInput={(e) => setText(inputValue(e))}
        />
        <Button type="submit" kind="primary" busy={busy} disabled={!text.trim()}>
          Send
        </Button>
      </form>
      <ErrorBox error={sendError} />
    </div>
  );
}

export function Chat() {
  const { macs, waiting } = useDevices();
  const [selected, setSelected] = useState('');
  const [manual, setManual] = useState('');
  return (
    <Card title="Chat with clients">
      <div class="chat">
        <div class="devices">
          <ul class="device-list">
            {macs.length === 0 && <li class="muted">No devices yet.</li>}
            {macs.map((mac) => (
              <li key={mac}>
                <button
                  class={`device ${mac === selected ? 'active' : ''}`}
                  data-mac={mac}
                  onClick={() => {
                    setSelected(mac);
                    chatSeen(mac);
                  }}
                >
                  <span class="mono">{mac}</span>
                  {waiting.has(mac) && <span class="badge">new</span>}
                </button>
              </li>
            ))}
          </ul>
          <form
            class="send"
            onSubmit={(e) => {
              e.preventDefault();
              if (/^([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}$/.test(manual.trim())) setSelected(manual.trim().toUpperCase());
            }}
          >
            <input aria-label="Device MAC" placeholder="Other MAC" value={manual} onInput={(e) => setManual(inputValue(e))} />
            <Button type="submit">Open</Button>
          </form>
        </div>
        {selected ? <Conversation key={selected} mac={selected} /> : <p class="muted">Choose a device.</p>}
      </div>
    </Card>
  );
}
