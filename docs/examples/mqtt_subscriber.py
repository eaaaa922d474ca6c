#!/usr/bin/env python3
"""A head-office subscriber of Pellix's MQTT events: a persistent session
(clean session off, QoS 1), so that what arrives while it is away is kept for
it by the broker; repeats dropped by seq.

    python3 mqtt_subscriber.py [--host H] [--port P] [--topic T]
                               [--client-id ID] [--state FILE] [--count N]

Prints every new event as the record's JSON, one line each. A record may come
twice (Pellix publishes at least once); within one topic (one ECR of one
Pellix) seq only grows, so an event whose seq is not above the last one seen
on its topic is a repeat. --state keeps those last seqs in a file, so that a
restart of this program drops the repeats too. --count ends it after N new
events. "subscribed to TOPIC" on standard error says that the broker took
the subscription. Needs paho-mqtt (Debian: python3-paho-mqtt).
"""
import argparse
import json
import os
import sys

import paho.mqtt.client as mqtt


def load_state(path):
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    return {}


def save_state(path, last):
    if not path:
        return
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(last, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)   # whole or not at all


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=1883)
    ap.add_argument("--topic", default="pellix/+/+/ecr/+/event")
    ap.add_argument("--client-id", default="head-office-events")
    ap.add_argument("--state", default="")
    ap.add_argument("--count", type=int, default=0)
    args = ap.parse_args()

    last = load_state(args.state)   # topic -> highest seq seen
    seen = 0

    def on_connect(client, userdata, flags, rc):
        if rc != 0:
            print("not connected: " + mqtt.connack_string(rc), file=sys.stderr, flush=True)
            return
        # A persistent session keeps the subscription; subscribing again is harmless.
        client.subscribe(args.topic, qos=1)

    def on_subscribe(client, userdata, mid, granted_qos):
        print("subscribed to " + args.topic, file=sys.stderr, flush=True)

    def on_message(client, userdata, msg):
        nonlocal seen
        try:
            record = json.loads(msg.payload.decode("utf-8"))
            seq = int(record["seq"])
        except (ValueError, KeyError, TypeError):
            return
        if seq <= last.get(msg.topic, 0):
            return   # a repeat
        last[msg.topic] = seq
        save_state(args.state, last)
        print(json.dumps(record, separators=(",", ":")), flush=True)
        seen += 1
        if args.count and seen >= args.count:
            client.disconnect()

    # paho-mqtt 2 asks which callback signatures are meant; 1.x has no such argument.
    if hasattr(mqtt, "CallbackAPIVersion"):
        client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, client_id=args.client_id, clean_session=False)
    else:
        client = mqtt.Client(client_id=args.client_id, clean_session=False)
    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.reconnect_delay_set(min_delay=1, max_delay=5)
    client.connect(args.host, args.port, keepalive=30)
    try:
        client.loop_forever(retry_first_connection=True)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
