// The page-wide cache of remote reads: one client, created once when the page
// loads (main.tsx) and shared by every view below the root. The news views
// are its users; their entries follow the rules set here.
import { QueryClient, onlineManager } from "@tanstack/react-query";

const FIVE_MINUTES = 5 * 60 * 1000;

// Waits before the retries: 1 s, 2 s, 4 s, ... never more than 30 s.
export function retryDelay(failureCount: number): number {
  return Math.min(1000 * 2 ** failureCount, 30_000);
}

// The cache follows the web view's own network reports: its state when the
// cache is set up, then its online and offline events.
function followNetworkReports() {
  onlineManager.setEventListener((setOnline) => {
    const online = () => setOnline(true);
    const offline = () => setOnline(false);
    window.addEventListener("online", online);
    window.addEventListener("offline", offline);
    setOnline(navigator.onLine);
    return () => {
      window.removeEventListener("online", online);
      window.removeEventListener("offline", offline);
    };
  });
}

export function createQueryClient(): QueryClient {
  followNetworkReports();
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: FIVE_MINUTES,
        gcTime: FIVE_MINUTES,
        retry: 3,
        retryDelay,
        // A stale entry is refreshed when a view using it is created, when the
        // window becomes visible again and when the network comes back; there
        // is no polling. Tries wait while the network is reported down, and
        // retries also while the window is hidden.
        networkMode: "online",
        refetchOnMount: true,
        refetchOnWindowFocus: true,
        refetchOnReconnect: true,
        refetchInterval: false,
      },
    },
  });
}
