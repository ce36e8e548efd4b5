// The root view. It decides which screen fills the window; for now the
// window only ever shows the splash, an empty surface in the page colour.
export default function App() {
  return <div className="splash" />;
}
