import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import "./styles/palette.css";
import "./styles/base.css";

const root = document.getElementById("root");
if (root === null) throw new Error("the entry document has no #root element");

createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
