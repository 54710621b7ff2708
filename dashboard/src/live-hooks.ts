import { useEffect, useState } from 'preact/hooks';
import { sessions, ticker } from './state';

export function useTick(): number {
  const [now, setNow] = useState(ticker.now);
  useEffect(() => ticker.subscribe(setNow), []);
  return Math.max(now, Date.now() - 999);
}

export function useSessionList(): string[] {
  const [, setVersion] = useState(0);
  useEffect(() => sessions.subscribeList(() => setVersion((v) => v + 1)), []);
  return sessions.macs();
}

export function useSessionCount(): number {
  return useSessionList().length;
}
