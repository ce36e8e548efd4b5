import { useEffect, useRef, useState, type FormEvent } from "react";
import { invoke, type SessionResult } from "./bridge";
import styles from "./styles/SignIn.module.css";

export interface SignInProps {
  onSignIn: (session: SessionResult) => void;
}

// The sign-in screen. The email field is of the email type, so the web view
// itself refuses an address-less email before the form is submitted; the
// page adds no checks of its own and sends the fields exactly as typed.
export default function SignIn({ onSignIn }: SignInProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const passwordRef = useRef<HTMLInputElement>(null);

  // The fields were disabled while busy, which took the focus away; after a
  // refusal the player continues in the password field.
  useEffect(() => {
    if (!busy && error !== "") passwordRef.current?.focus();
  }, [busy, error]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setError("");
    setBusy(true);
    try {
      onSignIn(await invoke("login", { args: { email, password } }));
    } catch (reason) {
      setError(typeof reason === "string" ? reason : "Sign in failed.");
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className={styles.container}>
      <div className={styles.card}>
        <h1 className={styles.title}>Tolmo</h1>
        <p className={styles.subtitle}>Sign in to continue</p>
        <form className={styles.form} onSubmit={submit}>
          <div className={styles.field}>
            <label htmlFor="email">Email</label>
            <input
              id="email"
              type="email"
              autoComplete="email"
              autoFocus
              value={email}
              disabled={busy}
              onChange={(event) => setEmail(event.target.value)}
            />
          </div>
          <div className={styles.field}>
            <label htmlFor="password">Password</label>
            <input
              ref={passwordRef}
              id="password"
              type="password"
              autoComplete="current-password"
              value={password}
              disabled={busy}
              onChange={(event) => setPassword(event.target.value)}
            />
          </div>
          {error !== "" && (
            <p className={styles.error} role="alert" title={error}>
              {error}
            </p>
          )}
          <button type="submit" className={styles.button} disabled={busy}>
            {busy ? "Signing in…" : "Sign In"}
          </button>
        </form>
        <p className={styles.register}>
          Don't have an account?{" "}
          <a href="#" onClick={(event) => event.preventDefault()}>
            Register on our website
          </a>
        </p>
      </div>
    </div>
  );
}
