// Signs in to one MCP server with the official TypeScript SDK client the way
// an MCP host application does when the server asks for OAuth: discovery from
// the 401, dynamic registration, authorization with PKCE; the script then
// plays the user's browser (the consent page, Google, our callback), hands the
// code back to the SDK, calls a tool with the issued bearer token, refreshes
// the tokens and calls the tool again. Prints one JSON line on stdout.
//
//   node signin_client.mjs MCP_URL TOOL ARGUMENTS_JSON
//
// Exit status 0 when every step completed; 1 with the error on stderr otherwise.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { auth, UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';

const [url, toolName, argumentsJson] = process.argv.slice(2);
if (!url || !toolName) {
  console.error('usage: node signin_client.mjs MCP_URL TOOL [ARGUMENTS_JSON]');
  process.exit(2);
}
const serverUrl = new URL(url);
const toolArguments = JSON.parse(argumentsJson || '{}');
// Never contacted: the browser stops at the redirect and hands the code over.
const redirectUrl = 'http://127.0.0.1:9/oauth/callback';
const state = 'conformance-state';
// The SDK gives up on a request after a minute of wall time, which a busy
// machine can spend before this process and the server get their turns.
// Whether a session hangs is judged by the test that runs this, by whether the
// process still works; an hour only bounds a run nobody watches.
const patience = { timeout: 60 * 60 * 1000 };

// What an MCP host keeps for one server, in memory.
class MemoryProvider {
  constructor() {
    this.client = undefined;
    this.savedTokens = undefined;
    this.verifier = undefined;
    this.authorizationUrl = undefined;
  }
  get redirectUrl() {
    return redirectUrl;
  }
  get clientMetadata() {
    return {
      client_name: 'vesk sign-in conformance',
      redirect_uris: [redirectUrl],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    };
  }
  state() {
    return state;
  }
  clientInformation() {
    return this.client;
  }
  saveClientInformation(information) {
    this.client = information;
  }
  tokens() {
    return this.savedTokens;
  }
  saveTokens(tokens) {
    this.savedTokens = tokens;
  }
  redirectToAuthorization(authorizationUrl) {
    this.authorizationUrl = authorizationUrl;
  }
  saveCodeVerifier(verifier) {
    this.verifier = verifier;
  }
  codeVerifier() {
    return this.verifier;
  }
}

// The user's browser: keeps cookies, follows nothing by itself.
const cookies = new Map();
async function browse(target, init = {}) {
  const headers = new Headers(init.headers || {});
  if (cookies.size > 0) headers.set('cookie', [...cookies].map(([name, value]) => `${name}=${value}`).join('; '));
  const response = await fetch(target, { ...init, headers, redirect: 'manual' });
  for (const line of response.headers.getSetCookie()) {
    const pair = line.split(';')[0];
    const equals = pair.indexOf('=');
    const name = pair.slice(0, equals).trim();
    const value = pair.slice(equals + 1);
    if (value) cookies.set(name, value);
    else cookies.delete(name);
  }
  return response;
}

function redirectTarget(response, from) {
  if (response.status < 300 || response.status >= 400) {
    throw new Error(`expected a redirect from ${from}, got HTTP ${response.status}`);
  }
  return new URL(response.headers.get('location'), from);
}

function formValue(html, name) {
  const match = new RegExp(`name="${name}" value="([^"]*)"`).exec(html);
  if (!match) throw new Error(`the consent page has no ${name}`);
  return match[1];
}

// Consent page, approval, Google, our callback: answers the code the client's
// redirect URI receives.
async function approveInBrowser(authorizationUrl) {
  const consentUrl = redirectTarget(await browse(authorizationUrl), authorizationUrl);
  const page = await browse(consentUrl);
  if (page.status !== 200) throw new Error(`consent page: HTTP ${page.status}`);
  const html = await page.text();
  const action = /<form method="post" action="([^"]*)"/.exec(html);
  if (!action) throw new Error('the consent page has no form');
  const submitUrl = new URL(action[1], consentUrl);
  const form = new URLSearchParams({
    txn_id: formValue(html, 'txn_id'),
    csrf_token: formValue(html, 'csrf_token'),
    action: 'approve',
  });
  let next = redirectTarget(
    await browse(submitUrl, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded', referer: consentUrl.href },
      body: form,
    }),
    submitUrl,
  );
  const visited = [];
  while (!next.href.startsWith(redirectUrl)) {
    if (visited.length > 5) throw new Error(`too many redirects: ${visited.join(' -> ')}`);
    visited.push(`${next.origin}${next.pathname}`);
    next = redirectTarget(await browse(next), next);
  }
  if (next.searchParams.get('state') !== state) throw new Error('the state did not come back');
  const code = next.searchParams.get('code');
  if (!code) throw new Error(`no code: ${next.searchParams.get('error')} ${next.searchParams.get('error_description')}`);
  return { code, visited };
}

async function callTool(provider) {
  const transport = new StreamableHTTPClientTransport(serverUrl, { authProvider: provider });
  const client = new Client({ name: 'vesk-signin-conformance', version: '1.0.0' });
  await client.connect(transport, patience);
  const listed = await client.listTools(undefined, patience);
  const result = await client.callTool({ name: toolName, arguments: toolArguments }, undefined, patience);
  await client.close();
  return { tools: listed.tools.map((tool) => tool.name), result };
}

try {
  const provider = new MemoryProvider();
  const transport = new StreamableHTTPClientTransport(serverUrl, { authProvider: provider });
  const client = new Client({ name: 'vesk-signin-conformance', version: '1.0.0' });
  try {
    await client.connect(transport, patience);
    throw new Error('connected without signing in');
  } catch (error) {
    if (!(error instanceof UnauthorizedError)) throw error;
  }
  if (!provider.authorizationUrl) throw new Error('the SDK did not start an authorization');
  const authorizationUrl = new URL(provider.authorizationUrl);
  const { code, visited } = await approveInBrowser(authorizationUrl);
  await transport.finishAuth(code);
  const signedIn = provider.tokens();
  const first = await callTool(provider);

  const refreshOutcome = await auth(provider, { serverUrl });
  const refreshed = provider.tokens();
  const second = await callTool(provider);

  process.stdout.write(
    JSON.stringify({
      registeredScope: provider.client.scope ?? null,
      authorizationEndpoint: `${authorizationUrl.origin}${authorizationUrl.pathname}`,
      codeChallengeMethod: authorizationUrl.searchParams.get('code_challenge_method'),
      resource: authorizationUrl.searchParams.get('resource'),
      visited,
      tokenType: signedIn.token_type,
      hasRefreshToken: Boolean(signedIn.refresh_token),
      tools: first.tools,
      result: first.result,
      refreshOutcome,
      accessTokenChanged: refreshed.access_token !== signedIn.access_token,
      refreshTokenChanged: refreshed.refresh_token !== signedIn.refresh_token,
      refreshedResult: second.result,
    }) + '\n',
  );
} catch (error) {
  console.error(error instanceof Error ? error.stack || error.message : String(error));
  process.exit(1);
}
