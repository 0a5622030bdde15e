import sys

import tq

with tq.Client(sys.argv[1] if len(sys.argv) > 1 else None) as c:
    c.set("net", 0, "mtu", 1400)
    print("mtu", c.get("net", 0, "mtu"))
    print("mac", c.get("net", 0, "mac"))
    with c.lock("net"):
        c.set_many([("net", 1, "mode", "static"), ("net", 1, "ipv4", "10.0.0.2")])
    print(c.get_many([("net", 1, "mode"), ("net", 1, "ipv4")]))
    try:
        c.set("net", 0, "mtu", "1500")
    except TypeError as e:
        print("refused:", e)
