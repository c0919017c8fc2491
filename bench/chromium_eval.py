#!/usr/bin/env python3
"""Opens a page in headless Chromium and prints what `window.result` (a
promise the page sets) resolves to, through the DevTools protocol on a pipe.
   usage: chromium_eval.py URL [TIMEOUT_S]"""
import json, os, subprocess, sys, tempfile

def main():
    url = sys.argv[1]
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 600
    to_chrome_r, to_chrome_w = os.pipe()
    from_chrome_r, from_chrome_w = os.pipe()
    profile = tempfile.mkdtemp()
    # Chromium reads commands from fd 3 and answers on fd 4.
    def fds():
        r, w = os.dup(to_chrome_r), os.dup(from_chrome_w)  # out of the way of 3 and 4
        os.dup2(r, 3)
        os.dup2(w, 4)
    chrome = subprocess.Popen(
        ['chromium', '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--allow-file-access-from-files', '--user-data-dir=' + profile,
         '--remote-debugging-pipe', 'about:blank'],
        preexec_fn=fds, close_fds=False,
        stdout=subprocess.DEVNULL, stderr=None if os.environ.get("CHROMIUM_LOG") else subprocess.DEVNULL)
    os.close(to_chrome_r)
    os.close(from_chrome_w)
    reader = os.fdopen(from_chrome_r, 'rb')
    buffer = b''
    ident = 0

    events = []

    def receive():
        nonlocal buffer
        while b'\0' not in buffer:
            chunk = reader.read1(1 << 20)
            if not chunk:
                raise SystemExit('chromium ended')
            buffer += chunk
        text, buffer = buffer.split(b'\0', 1)
        return json.loads(text)

    def call(method, params=None, session=None):
        nonlocal ident
        ident += 1
        message = {'id': ident, 'method': method, 'params': params or {}}
        if session:
            message['sessionId'] = session
        os.write(to_chrome_w, json.dumps(message).encode() + b'\0')
        while True:
            reply = receive()
            if reply.get('id') == ident:
                if 'error' in reply:
                    raise SystemExit(str(reply['error']))
                return reply['result']
            events.append(reply.get('method'))

    def wait_for(method):
        while method not in events:
            events.append(receive().get('method'))

    try:
        target = call('Target.createTarget', {'url': 'about:blank'})['targetId']
        session = call('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
        call('Page.enable', session=session)
        call('Page.navigate', {'url': url}, session)
        wait_for('Page.loadEventFired')
        wait = ('new Promise(done => { const look = () => window.result ? '
                'window.result.then(done, e => done("error " + e)) : setTimeout(look, 20); look(); })')
        value = call('Runtime.evaluate', {'expression': wait, 'awaitPromise': True,
                                          'returnByValue': True, 'timeout': timeout * 1000},
                     session)['result'].get('value')
        print(value)
        call('Browser.close')
    finally:
        try:
            chrome.wait(timeout=10)
        except subprocess.TimeoutExpired:
            chrome.kill()
            chrome.wait()
        subprocess.run(['rm', '-rf', profile])

main()
