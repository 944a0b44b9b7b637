// The real page from `tavoku --serve` against a real `tavoku-registry` with
// the console mailer, driven in Debian's Chromium: sign-up, restore, log-out,
// sign-in, the keystore check, the code fields and the resend countdown.
// Screenshots of the welcome screen and the application frame in both
// themes are written to TAVOKU_ARTIFACTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageHarness, visible, text, shot, inApplication } from './harness.mjs';

const harness = new PageHarness();
const mail = harness.mail;
const codeFor = (to, seen) => harness.codeFor(to, seen);
const startTavoku = (name) => harness.startTavoku(name);
let browser;
let registryUrl;

before(async () => {
  await harness.start();
  browser = harness.browser;
  registryUrl = harness.registryUrl;
});

after(() => harness.stop());

const alice = { name: 'alice', email: 'alice@example.com' };
let pageA; // the first device's page: its data folder holds alice's keystore
let urlA;

test('creating an account with the mailed code lands in the application frame', async () => {
  urlA = await startTavoku('device-a');
  pageA = await (await browser.newContext({ viewport: { width: 1200, height: 800 } })).newPage();
  await pageA.goto(urlA);
  await visible(pageA, 'welcomeStep1');
  await shot(pageA, 'welcome-dark');
  await pageA.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  await pageA.waitForTimeout(600); // let the colour transitions finish
  await shot(pageA, 'welcome-light');
  await pageA.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));

  await pageA.click('#getStartedBtn');
  await visible(pageA, 'welcomeStep2');
  await pageA.fill('#emailInput', alice.email);
  await pageA.fill('#usernameInput', 'a');
  assert.equal(await pageA.isDisabled('#createProfileBtn'), true, 'one-character name');
  await pageA.fill('#usernameInput', alice.name);
  assert.equal(await pageA.isDisabled('#createProfileBtn'), false);
  const seen = mail.length;
  await pageA.click('#createProfileBtn');
  await visible(pageA, 'welcomeStep3');
  assert.equal(await text(pageA, 'verifyEmailDisplay'), alice.email);
  // The countdown starts at 60; it may have ticked once on a busy machine
  // (the exact count is checked against a fake clock below).
  assert.match(await text(pageA, 'resendRegisterCodeBtn'), /^Resend Code \((60|59)s\)$/);

  // Letters and dashes typed among the digits are dropped as they come.
  const code = await codeFor(alice.email, seen);
  await pageA.type('#verificationCodeInput', `${code.slice(0, 2)}-${code.slice(2, 4)}ab${code.slice(4)}`);
  assert.equal(await pageA.inputValue('#verificationCodeInput'), code);
  assert.equal(await pageA.isDisabled('#verifyCodeBtn'), false);
  await pageA.click('#verifyCodeBtn');

  await inApplication(pageA);
  assert.equal(await text(pageA, 'titleBarAvatar'), 'A');
  await visible(pageA, 'welcomeTooltip');
  const user = JSON.parse(await pageA.evaluate(() => localStorage.getItem('tavoku_user')));
  assert.equal(user.name, alice.name);
  assert.equal(user.email, alice.email);
  assert.match(user.pubkey, /^[0-9a-f]{64}$/);
  assert.equal(user.status, 'online');
  assert.equal(typeof user.registered_at, 'number');
  // The registry's storage key went to the back end and into session storage only.
  assert.match(await pageA.evaluate(() => sessionStorage.getItem('tavoku_storage_key')), /^[0-9a-f]{64}$/);
  // The key the registry holds for alice is the back end's own.
  const lookup = await (await fetch(`${registryUrl}/lookup/${alice.name}`)).json();
  assert.equal(lookup.pubkey, user.pubkey);
  await shot(pageA, 'app-dark');
});

test('the session, the theme and the collapsed panels survive a reload', async () => {
  await pageA.click('#welcomeTooltipClose');
  assert.equal(await pageA.locator('#welcomeTooltip').isVisible(), false);
  await pageA.click('#titleSettingsBtn');
  await visible(pageA, 'settingsModal');
  await pageA.click('.settings-nav-item[data-section="appearance"]');
  await pageA.click('[data-theme-choice="light"]');
  await pageA.click('#settingsCloseBtn');
  await pageA.click('#hamburgerBtn');

  await pageA.reload();
  await inApplication(pageA);
  assert.equal(await pageA.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light');
  for (const id of ['navPanel', 'sidebar']) {
    assert.equal(await pageA.locator(`#${id}`).evaluate((el) => el.classList.contains('collapsed')), true, id);
  }
  assert.equal(await pageA.locator('#welcomeTooltip').isVisible(), false, 'the tooltip shows once');
  await pageA.click('#hamburgerBtn');
  await pageA.waitForTimeout(600);
  await shot(pageA, 'app-light');
});

test('log-out returns to the welcome screen and keeps the images for the next sign-in', async () => {
  await pageA.click('#titleSettingsBtn');
  await pageA.click('#logoutBtn');
  await visible(pageA, 'welcomeStep1');
  assert.equal(await pageA.locator('#appContainer').isVisible(), false);
  assert.equal(await pageA.locator('#settingsModal').isVisible(), false);
  assert.equal(await pageA.evaluate(() => localStorage.getItem('tavoku_user')), null);
  const images = await pageA.evaluate((email) => localStorage.getItem(`tavoku_images_${email}`), alice.email);
  assert.deepEqual(JSON.parse(images), { avatar: null, banner: null });
});

test('signing in on a data folder without the keystore shows the no-keypair message', async () => {
  const url = await startTavoku('device-b');
  const page = await (await browser.newContext()).newPage();
  await page.goto(url);
  await page.click('#loginBtn');
  await page.fill('#loginEmailInput', alice.email);
  const seen = mail.length;
  await page.click('#sendLoginCodeBtn');
  await visible(page, 'loginStep2');
  assert.equal(await text(page, 'loginEmailDisplay'), alice.email);
  await page.fill('#loginCodeInput', await codeFor(alice.email, seen));
  await page.click('#verifyLoginBtn');
  await visible(page, 'loginVerifyError');
  assert.equal(await text(page, 'loginVerifyError'),
    'No keypair found on this device. Please login from your original device, or export/import your keypair.');
  assert.equal(await page.locator('#loginStep2').isVisible(), true);
  assert.equal(await text(page, 'verifyLoginBtn'), 'Login');
  assert.equal(await page.evaluate(() => localStorage.getItem('tavoku_user')), null);
  await page.context().close();
});

test('signing in by username on the same data folder enters the application', async () => {
  await pageA.click('#loginBtn');
  await visible(pageA, 'loginStep1');
  await pageA.fill('#loginEmailInput', 'a');
  assert.equal(await pageA.isDisabled('#sendLoginCodeBtn'), true);
  await pageA.fill('#loginEmailInput', alice.name);
  const seen = mail.length;
  await pageA.click('#sendLoginCodeBtn');
  await visible(pageA, 'loginStep2');
  assert.equal(await text(pageA, 'loginEmailDisplay'), `Code sent to email for @${alice.name}`);
  const code = await codeFor(alice.email, seen);

  const wrong = code === '000000' ? '111111' : '000000';
  await pageA.fill('#loginCodeInput', wrong);
  await pageA.click('#verifyLoginBtn');
  await visible(pageA, 'loginVerifyError');
  assert.equal(await text(pageA, 'loginVerifyError'), 'Invalid verification code. Please check and try again.');

  await pageA.fill('#loginCodeInput', code);
  await pageA.click('#verifyLoginBtn');
  await inApplication(pageA);
  const user = JSON.parse(await pageA.evaluate(() => localStorage.getItem('tavoku_user')));
  assert.equal(user.name, alice.name);
  assert.equal(user.email, alice.email);
  assert.equal(await text(pageA, 'titleBarAvatar'), 'A');
});

test('sending the code again restarts the resend countdown at 60 with one timer', async () => {
  const url = await startTavoku('device-c');
  const page = await (await browser.newContext()).newPage();
  await page.clock.install();
  await page.goto(url);
  await page.clock.pauseAt(Date.now() + 5000);
  await page.click('#getStartedBtn');

  // A taken name is refused with the friendly text, and the step stays open.
  await page.fill('#usernameInput', alice.name);
  await page.fill('#emailInput', 'other@example.com');
  await page.click('#createProfileBtn');
  await visible(page, 'registerError');
  assert.equal(await text(page, 'registerError'), 'This username is already taken. Please choose another.');
  assert.equal(await text(page, 'createProfileBtn'), 'Send Verification Code');

  await page.fill('#usernameInput', 'carol');
  await page.fill('#emailInput', 'carol@exmaple.com');
  await page.click('#createProfileBtn');
  await visible(page, 'welcomeStep3');
  await page.clock.runFor(2000);
  assert.equal(await text(page, 'resendRegisterCodeBtn'), 'Resend Code (58s)');

  // The address had a typo: back, correct it, send again.
  await page.click('#backToStep2');
  await page.fill('#emailInput', 'carol@example.com');
  await page.click('#createProfileBtn');
  await visible(page, 'welcomeStep3');
  assert.equal(await text(page, 'resendRegisterCodeBtn'), 'Resend Code (60s)');
  await page.clock.runFor(1000);
  assert.equal(await text(page, 'resendRegisterCodeBtn'), 'Resend Code (59s)');
  await page.clock.runFor(59000);
  assert.equal(await text(page, 'resendRegisterCodeBtn'), 'Resend Code');
  assert.equal(await page.isDisabled('#resendRegisterCodeBtn'), false);

  // The registry's own minute has not passed: the refusal shows and the button stays usable.
  await page.click('#resendRegisterCodeBtn');
  await visible(page, 'verifyError');
  assert.equal(await text(page, 'verifyError'), 'Too many requests. Please wait a moment and try again.');
  assert.equal(await text(page, 'resendRegisterCodeBtn'), 'Resend Code');
  assert.equal(await page.isDisabled('#resendRegisterCodeBtn'), false);
  await page.context().close();
});

// Counts the sounds the page starts, by name.
function countPlays() {
  window.__plays = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function countedPlay() {
    window.__plays.push(this.dataset.sound);
    return play.call(this).catch(() => {});
  };
}

test('sounds wait for the first gesture, hovers are spaced, one press is one click', async () => {
  const page = await (await browser.newContext()).newPage();
  await page.addInitScript(countPlays);
  await page.clock.install();
  await page.goto(await startTavoku('device-sounds'));
  await visible(page, 'welcomeStep1');
  await page.clock.pauseAt(Date.now() + 5000);
  const plays = () => page.evaluate(() => window.__plays.slice());

  // Before any gesture nothing can play, not even for a message in the background.
  await page.evaluate(() => { window.audioSystem.windowFocused = false; window.audioSystem.playMessage(); });
  assert.deepEqual(await plays(), []);

  // The first move unlocks; quick moves across buttons then give one hover per 50 ms.
  await page.mouse.move(5, 5);
  await page.evaluate(() => window.audioSystem.ready);
  await page.clock.runFor(100);
  for (let i = 0; i < 10; i += 1) {
    await page.hover(i % 2 ? '#loginBtn' : '#getStartedBtn');
  }
  assert.deepEqual(await plays(), ['hover']);
  await page.clock.runFor(60);
  await page.hover('#getStartedBtn');
  assert.equal((await plays()).filter((f) => f === 'hover').length, 2);

  await page.evaluate(() => { window.__plays = []; });
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual(await plays(), ['click']);

  // Focused, a message is silent; in the background it sounds.
  await page.evaluate(() => { window.__plays = []; window.audioSystem.windowFocused = true; window.audioSystem.playMessage(); });
  assert.deepEqual(await plays(), []);
  await page.evaluate(() => { window.audioSystem.windowFocused = false; window.audioSystem.playMessage(); });
  assert.deepEqual(await plays(), ['message']);

  // Volume 0 silences a sound whose switch is still on.
  await page.hover('#backToStep1');
  await page.evaluate(() => { window.__plays = []; window.audioSystem.setClickVolume(0); });
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual(await plays(), []);
  assert.equal(await page.evaluate(() => localStorage.getItem('clickVolume')), '0');
  await page.context().close();
});
