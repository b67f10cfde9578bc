// Headless Chromium through the agent's proxy, with the agent's root CA
// trusted the way a user's browser trusts it (the NSS database in $HOME):
//
//   node bypass_browser.mjs <proxy_port> <ca_cert.pem> <output_dir>
//
// Opens the sample AI website, expects the bypass page, presses "Bypass" and
// expects the service's own page; a second visit must go straight through.
// Then opens the API address, expects the block page and saves a screenshot.
// Prints one "ok <step>" line per passed step; exits non-zero on the first
// failure with the reason on standard error.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [proxyPort, caPath, outDir] = process.argv.slice(2);
if (!proxyPort || !caPath || !outDir) {
  console.error('usage: bypass_browser.mjs <proxy_port> <ca_cert.pem> <output_dir>');
  process.exit(2);
}

const STEP_TIMEOUT_MS = 15000;
const chatUrl = 'https://chat.orbit-ai.test/';
const apiUrl = 'https://api.orbit-ai.test/v1/chat/completions';

function fail(message) {
  throw new Error(message);
}

// A fresh home with an NSS database that trusts the agent's CA for TLS
// servers, and a fresh profile directory.
fs.rmSync(outDir, { recursive: true, force: true });
const home = path.join(outDir, 'home');
const nssDir = path.join(home, '.pki', 'nssdb');
const profileDir = path.join(outDir, 'profile');
fs.mkdirSync(nssDir, { recursive: true });
fs.mkdirSync(profileDir, { recursive: true });
execFileSync('certutil', ['-d', `sql:${nssDir}`, '-N', '--empty-password']);
execFileSync('certutil', ['-d', `sql:${nssDir}`, '-A', '-t', 'C,,', '-n', 'Halvoran test root',
  '-i', caPath]);

const context = await chromium.launchPersistentContext(profileDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  env: { ...process.env, HOME: home },
  timeout: 30000,
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--proxy-server=http://127.0.0.1:${proxyPort}`,
  ],
});
context.setDefaultTimeout(STEP_TIMEOUT_MS);
context.setDefaultNavigationTimeout(STEP_TIMEOUT_MS);

const consoleLines = [];
function watch(page) {
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`));
  return page;
}

let exitCode = 0;
try {
  // 1. The website: the bypass page first.
  const page = watch(await context.newPage());
  const first = await page.goto(chatUrl);
  if (first === null || first.status() !== 200) fail(`bypass page status ${first?.status()}`);
  const title = await page.title();
  if (title !== 'Halvoran Agent Bypass Page') fail(`expected the bypass page, got "${title}"`);
  const button = page.getByRole('button', { name: 'Bypass' });
  await button.waitFor({ state: 'visible' });
  await page.screenshot({ path: path.join(outDir, 'bypass-page.png') });
  console.log('ok bypass page');

  // 2. The user confirms; the page records it on the local API and goes on to
  // the original destination.
  await Promise.all([
    page.waitForURL(chatUrl, { waitUntil: 'load' }).then(() =>
      page.waitForFunction(() => document.title === 'chat.orbit-ai.test')),
    button.click(),
  ]).catch((e) => fail(`after "Bypass": ${e.message}; title "${page.url()}"; console:\n` +
    consoleLines.join('\n')));
  const heading = await page.locator('h1').innerText();
  if (heading !== 'chat.orbit-ai.test') fail(`service page heading "${heading}"`);
  await page.screenshot({ path: path.join(outDir, 'service-after-bypass.png') });
  console.log('ok service after bypass');

  // 3. A second visit goes straight to the service.
  const second = watch(await context.newPage());
  const again = await second.goto(chatUrl);
  if (again === null || again.status() !== 200) fail(`second visit status ${again?.status()}`);
  const secondTitle = await second.title();
  if (secondTitle !== 'chat.orbit-ai.test') fail(`second visit shows "${secondTitle}"`);
  console.log('ok second visit');

  // 4. The API address: the block page with its heading and sentence.
  const blocked = watch(await context.newPage());
  const b = await blocked.goto(apiUrl);
  if (b === null || b.status() !== 200) fail(`block page status ${b?.status()}`);
  const h1 = await blocked.locator('h1').innerText();
  if (h1 !== 'AI Workforce Policy') fail(`block page heading "${h1}"`);
  const sentence = await blocked.locator('p').innerText();
  if (sentence !== 'Usage of Orbit API is blocked by your organisation.') {
    fail(`block page sentence "${sentence}"`);
  }
  const logoLoaded = await blocked.locator('img').evaluate((img) => img.naturalWidth > 0);
  if (!logoLoaded) fail('block page logo did not decode');
  await blocked.screenshot({ path: path.join(outDir, 'block-page.png'), fullPage: true });
  console.log('ok block page');
} catch (e) {
  console.error(`FAIL ${e.message}`);
  if (consoleLines.length > 0) console.error(`browser console:\n${consoleLines.join('\n')}`);
  exitCode = 1;
} finally {
  await context.close();
}
process.exit(exitCode);
