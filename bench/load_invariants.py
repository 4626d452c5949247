#!/usr/bin/env python3
"""Order traffic from many clients for a fixed time, then the invariants of the data.

Each client keeps one HTTP connection and names a random client address in X-Forwarded-For (the
server trusts 127.0.0.1 as a proxy), so the per-client rate limit does not throttle the run.
Usage: load_invariants.py PORT CLIENTS SECONDS REPORT_JSON
"""
import http.client
import json
import random
import sys
import threading
import time
from collections import Counter

PORT, CLIENTS, SECONDS, REPORT = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
STORES, PRODUCTS_PER_STORE, START_STOCK = 4, 6, 1_000_000
STEPS = ["CONFIRMED", "PROCESSING", "SHIPPED", "DELIVERED", "COMPLETED"]


class Client:
    def __init__(self):
        self.conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
        self.statuses = Counter()
        self.failures = []  # (status, method, path, body) of 5xx answers

    def call(self, method, path, body=None, token=None):
        headers = {"X-Forwarded-For": "10.%d.%d.%d" % tuple(random.randrange(256) for _ in range(3))}
        if token:
            headers["Authorization"] = "Bearer " + token
        data = None
        if body is not None:
            data = json.dumps(body)
            headers["Content-Type"] = "application/json"
        for attempt in range(2):
            try:
                self.conn.request(method, path, body=data, headers=headers)
                resp = self.conn.getresponse()
                raw = resp.read()
                break
            except (http.client.HTTPException, OSError):
                self.conn.close()
                if attempt:
                    self.statuses["connection error"] += 1
                    return 0, None
        self.statuses[resp.status] += 1
        if resp.status >= 500 and len(self.failures) < 20:
            self.failures.append((resp.status, method, path, raw[:300].decode(errors="replace")))
        try:
            return resp.status, json.loads(raw)
        except ValueError:
            return resp.status, None


def setup_store(client, n):
    email = "load%d-%d@example.com" % (n, random.randrange(1 << 30))
    creds = {"email": email, "password": "password123"}
    assert client.call("POST", "/api/v1/auth/signup", creds)[0] == 201
    token = client.call("POST", "/api/v1/auth/login", creds)[1]["data"]["access_token"]
    st, _ = client.call("POST", "/api/v1/setup/store", {"name": "Load %d" % n, "currency": "NGN"}, token)
    assert st == 201, st
    token = client.call("POST", "/api/v1/auth/login", creds)[1]["data"]["access_token"]
    products = []
    for i in range(PRODUCTS_PER_STORE):
        st, body = client.call("POST", "/api/v1/products",
                               {"name": "P%d" % i, "price": 2.5 + i, "stock_quantity": START_STOCK},
                               token)
        assert st == 201, (st, body)
        products.append((body["data"]["id"], 2.5 + i))
    return token, products


def order_flow(client, token, products):
    items = [{"product_id": pid, "quantity": random.randint(1, 4), "unit_price": price}
             for pid, price in random.sample(products, random.randint(1, 3))]
    body = {"customer_name": "Load", "items": items, "tax_rate": random.choice([0, 7.5])}
    st, created = client.call("POST", "/api/v1/orders", body, token)
    if st != 201:
        return
    oid = created["data"]["id"]
    path = "/api/v1/orders/" + oid
    flow = random.random()
    if flow < 0.2:
        client.call("DELETE", path, None, token)
    elif flow < 0.35:
        client.call("PATCH", path + "/payment", {"status": "PAID"}, token)
        client.call("PATCH", path + "/payment", {"status": "REFUNDED"}, token)
    else:
        client.call("PATCH", path + "/payment", {"status": "PAID"}, token)
        for step in STEPS[: random.randint(1, len(STEPS))]:
            client.call("PATCH", path + "/status", {"status": step}, token)
    if random.random() < 0.3:
        client.call("GET", path, None, token)


def main():
    setup = Client()
    stores = [setup_store(setup, n) for n in range(STORES)]
    clients = [Client() for _ in range(CLIENTS)]
    deadline = time.monotonic() + SECONDS

    def run(i):
        token, products = stores[i % STORES]
        c = clients[i]
        while time.monotonic() < deadline:
            order_flow(c, token, products)

    started = time.monotonic()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    statuses, failures = Counter(), []
    for c in clients:
        statuses.update(c.statuses)
        failures += c.failures
    json.dump({"clients": CLIENTS, "seconds": round(elapsed, 1), "start_stock": START_STOCK,
               "requests": sum(statuses.values()),
               "statuses": {str(k): v for k, v in sorted(statuses.items(), key=lambda kv: str(kv[0]))},
               "failures": failures[:20]}, open(REPORT, "w"), indent=1)


if __name__ == "__main__":
    main()
