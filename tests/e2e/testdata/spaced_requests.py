"""Sends requests one at a time, each after a pause of 150 to 250 ms since the last answer.

usage: spaced_requests.py PORT COUNT; prints "answers N failures [...]".

A server that closes a connection after 200 ms without a stream races every request
sent near that moment: every other pause sweeps across 198 to 202 ms, the others are
spread over 150 to 250 ms. One kept connection carries the requests.
"""
import http.client
import random
import sys
import time

port, count = int(sys.argv[1]), int(sys.argv[2])
failures = []
answers = 0
rng = random.Random(7)
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
for i in range(count):
    if i % 2 == 0:
        pause = 0.198 + 0.004 * (i / count)
    else:
        pause = rng.uniform(0.150, 0.250)
    try:
        conn.request("GET", "/spaced/%d" % i)
        resp = conn.getresponse()
        body = resp.read()
        if resp.status == 200:
            answers += 1
        else:
            failures.append("%d: %d %s" % (i, resp.status, body[:80]))
    except Exception as e:  # noqa: BLE001 - every failure counts
        failures.append("%d: %s" % (i, e))
        conn.close()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    deadline = time.monotonic() + pause
    time.sleep(pause - 0.003)
    while time.monotonic() < deadline:  # the last few milliseconds exactly
        pass
print("answers", answers, "failures", failures, flush=True)
