// Runs before the style sheets, so the first paint already has the chosen
// theme. A classic script: the page's policy allows no inline scripts.
(() => {
  let theme = 'dark';
  try {
    theme = localStorage.getItem('theme') || 'dark';
  } catch {
    // Storage refused: the default theme.
  }
  document.documentElement.setAttribute('data-theme', theme);
})();
