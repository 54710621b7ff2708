// The admin token lives in memory and in sessionStorage, so a reload keeps the operator logged
// in while closing the tab logs out.
const KEY = 'zz.adminToken';

export interface TokenStore {
  get(): string;
  set(token: string): void;
  clear(): void;
  subscribe(fn: (token: string) => void): () => void;
}

export function createTokenStore(storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null): TokenStore {
  let token = '';
  try {
    token = storage?.getItem(KEY) ?? '';
  } catch {
    token = '';
  }
  const listeners = new Set<(token: string) => void>();
  const emit = () => listeners.forEach((fn) => fn(token));
  return {
    get: () => token,
    set(t) {
      token = t;
      try {
        storage?.setItem(KEY, t);
      } catch {
        // private mode: memory only
      }
      emit();
    },
    clear() {
      if (!token) return;
      token = '';
      try {
        storage?.removeItem(KEY);
      } catch {
        // memory only
      }
      emit();
    },
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };
}
