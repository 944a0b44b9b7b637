// The page's way to the back end. Inside the program the shell injects
// window.__TAVOKU__; in an ordinary browser there is no back end and every
// call is refused at once, so callers follow their failure paths.

const bridge = typeof window !== 'undefined' ? window.__TAVOKU__ : undefined;

export const inShell = Boolean(bridge && typeof bridge.invoke === 'function');

// The registry the back end uses; the page's production registry is the same.
export const shellRegistryUrl = inShell && typeof bridge.registryUrl === 'string' ? bridge.registryUrl : '';

const NO_BACK_END = 'back end not available outside the Tavoku program';

export function invoke(command, args = {}) {
  if (!inShell) return Promise.reject(NO_BACK_END);
  return bridge.invoke(command, args);
}

// Resolves to a function that removes the handler.
export function listen(event, handler) {
  if (!inShell) return Promise.reject(NO_BACK_END);
  return bridge.listen(event, handler);
}
