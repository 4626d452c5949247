#!/usr/bin/env python3
"""Accounts and request data of the benchmark.

prepare.py signup PORT     - ten merchants, each with a store ("Bench Store 00".."09")
prepare.py data PORT FILE  - logs them in and writes the tokens and ids wrk draws from (Lua)
Product n of store k (0-based) has id md5('p' || n) with n in k*10000+1..(k+1)*10000; order n
likewise md5('o' || n) (see seed.sql).
"""
import hashlib
import http.client
import json
import random
import sys
import uuid

STORES, PER_STORE, SAMPLE = 10, 10000, 2000


def call(port, method, path, body=None, token=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Content-Type": "application/json",
               "X-Forwarded-For": "10.9.%d.%d" % (random.randrange(256), random.randrange(256))}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    resp = conn.getresponse()
    data = json.loads(resp.read() or b"null")
    conn.close()
    return resp.status, data


def email(k):
    return "bench%02d@example.com" % k


def login(port, k):
    st, body = call(port, "POST", "/api/v1/auth/login", {"email": email(k), "password": "password123"})
    assert st == 200, (st, body)
    return body["data"]["access_token"]


def signup(port):
    for k in range(STORES):
        st, body = call(port, "POST", "/api/v1/auth/signup", {"email": email(k), "password": "password123"})
        assert st == 201, (st, body)
        st, body = call(port, "POST", "/api/v1/setup/store",
                        {"name": "Bench Store %02d" % k, "currency": "NGN"}, login(port, k))
        assert st == 201, (st, body)


def ids(prefix, k):
    first = k * PER_STORE + 1
    # every 50th product is seeded nearly out of stock: orders would be refused for it
    picks = random.sample([n for n in range(first, first + PER_STORE) if n % 50], SAMPLE)
    return [str(uuid.UUID(hashlib.md5(("%s%d" % (prefix, n)).encode()).hexdigest())) for n in picks]


def lua_list(items):
    return "{" + ",".join('"%s"' % i for i in items) + "}"


def data(port, path):
    with open(path, "w") as out:
        out.write("tokens = %s\n" % lua_list(login(port, k) for k in range(STORES)))
        out.write("emails = %s\n" % lua_list(email(k) for k in range(STORES)))
        out.write("products = {%s}\n" % ",".join(lua_list(ids("p", k)) for k in range(STORES)))
        out.write("orders = {%s}\n" % ",".join(lua_list(ids("o", k)) for k in range(STORES)))


if __name__ == "__main__":
    if sys.argv[1] == "signup":
        signup(int(sys.argv[2]))
    else:
        data(int(sys.argv[2]), sys.argv[3])
