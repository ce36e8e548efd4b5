import { render } from "@testing-library/react";
import { expect, it } from "vitest";
import App from "./App";

it("shows only the empty splash while starting", () => {
  const { container } = render(<App />);
  expect(container.children).toHaveLength(1);
  const splash = container.firstElementChild;
  expect(splash).toHaveClass("splash", { exact: true });
  expect(splash).toBeEmptyDOMElement();
});
