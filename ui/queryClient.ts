// The page-wide cache of remote reads: one client, created once when the page
// loads (main.tsx) and shared by every view below the root.
import { QueryClient } from "@tanstack/react-query";

export function createQueryClient(): QueryClient {
  return new QueryClient();
}
