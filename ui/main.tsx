import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App, { restoreSession } from "./App";
import { createQueryClient } from "./queryClient";
import "./styles/palette.css";
import "./styles/base.css";

const root = document.getElementById("root");
if (root === null) throw new Error("the entry document has no #root element");

// The saved session is asked for before anything is drawn: its round trip
// to the back end then runs while React draws the splash.
const restored = restoreSession();

// The one cache of remote reads, for as long as the page lives.
const queryClient = createQueryClient();

createRoot(root).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <App restored={restored} />
    </QueryClientProvider>
  </StrictMode>,
);
