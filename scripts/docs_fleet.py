"""Tests the recipes of docs/fleet with three hosts: docs_fleet.py [-v] [CLASS[.test_NAME]]...

Needs the environment variable OXEVENT_LIBRARY, as scripts/check sets it.
"""
import collections, contextlib, json, os, re, signal, socket, sqlite3, subprocess, sys, tempfile, unittest
import urllib.request
from pathlib import Path
from types import SimpleNamespace

sys.path.append(sys.path[0] + "/../tools/python")
import oxevent, receivers
from receivers import await_, free_port, read_log

RECIPES = Path(__file__).parent.parent / "docs" / "fleet"


def host(settings, *urls):  # Reports the lists of events that it reads from standard input.
    posters = [oxevent.AlertPoster(url) for url in urls]
    with oxevent.running(settings):
        for line in sys.stdin:
            for event in json.loads(line):
                oxevent.submit(**event)
            oxevent.flush()
            print("delivered", flush=True)
    sys.exit(sum(poster.stop() for poster in posters))


def adapt(receiver, name, old, new):  # Copies a recipe to the receiver's directory, with one string replaced.
    text = (RECIPES / name).read_text()
    assert old in text
    (receiver.directory / name).write_text(text.replace(old, new))
    return name


class Relay(receivers.Receiver):
    kind = socket.SOCK_DGRAM

    def command(self):
        return ["rsyslogd", "-n", "-iNONE", "-f", RECIPES / "rsyslog-relay.conf"]

    def environment(self):
        return {"OXEVENT_RELAY_DIRECTORY": str(self.directory), "OXEVENT_RELAY_PORT": str(self.port),
                "OXEVENT_STORE_HOST": "127.0.0.1", "OXEVENT_STORE_PORT": str(self.store.port)}

    def waiting(self):
        state = self.directory / "oxevent.qi"
        return int(re.search(r"iQueueSize:2:\d+:(\d+)", state.read_text())[1]) if state.exists() else 0


class Store(receivers.Receiver):
    def command(self):
        return ["rsyslogd", "-n", "-iNONE", "-f", RECIPES / "rsyslog-store.conf"]

    def environment(self):
        return {"OXEVENT_STORE_DIRECTORY": str(self.directory), "OXEVENT_STORE_PORT": str(self.port)}


class Alertmanager(receivers.Alertmanager):
    def command(self):
        file = adapt(self, "alertmanager.yml", "http://127.0.0.1:8080/events", self.operators)
        return ["prometheus-alertmanager", "--config.file", file, "--storage.path", "data",
                "--web.listen-address", f"127.0.0.1:{self.port}", "--cluster.listen-address", self.peers[0],
                "--cluster.peer", self.peers[1]]

    def metric(self, name):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics") as answer:
            return float(re.search(rf"^{name} (\S+)$", answer.read().decode(), re.M)[1])


class PortMapper(receivers.Receiver):
    def command(self):
        return ["sh", RECIPES / "rabbitmq.sh", "epmd"]

    def environment(self):
        return {"OXEVENT_BROKER_DIRECTORY": str(self.directory), "OXEVENT_BROKER_EPMD_PORT": str(self.port),
                "OXEVENT_BROKER_PORT": "0", "OXEVENT_BROKER_NODE_PORT": "0"}


class Broker(receivers.Receiver):
    def command(self):
        return ["sh", RECIPES / "rabbitmq.sh", "rabbitmq-server"]

    def environment(self):
        return {"OXEVENT_BROKER_DIRECTORY": str(self.directory), "OXEVENT_BROKER_EPMD_PORT": str(self.port_mapper.port),
                "OXEVENT_BROKER_PORT": str(self.port), "OXEVENT_BROKER_NODE_PORT": str(self.node_port)}

    def crash(self):  # The child is a shell, which ends with the server.
        os.kill(int((self.directory / "data/oxevent@localhost.pid").read_text()), signal.SIGKILL)
        self.child.wait(receivers.TIMEOUT_S)

    def state(self):
        queues = "list_queues", "name", "messages_ready", "messages_unacknowledged", "consumers"
        alarms = "eval", "rabbit_alarm:get_alarms()."
        lines = []
        for query in queues, alarms:
            command = ["sh", RECIPES / "rabbitmq.sh", "rabbitmqctl", "-q", "--timeout", "10", *query]
            answer = subprocess.run(command, env=os.environ | self.environment(), text=True, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
            lines += [f"{query[0]}: {line}" for line in answer.stdout.splitlines()]
        return super().state() + lines

    @property
    def url(self):
        return f"amqp://guest:guest@127.0.0.1:{self.port}/%2f"


class BrokerRelay(Relay):
    def command(self):
        return ["rsyslogd", "-n", "-iNONE", "-f", RECIPES / "rsyslog-broker.conf"]

    def environment(self):
        return {"OXEVENT_RELAY_DIRECTORY": str(self.directory), "OXEVENT_RELAY_PORT": str(self.port),
                "OXEVENT_PUBLISHER": str(RECIPES / "publisher.py"), "OXEVENT_BROKER_URL": self.broker.url}

    def send(self, datagram):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.sendto(datagram, ("127.0.0.1", self.port))


class Subscriber(receivers.Receiver):
    def command(self):
        return ["/usr/bin/python3", RECIPES / "subscriber.py", self.broker.url, "events.db"]

    def listens(self):
        database = self.directory / "events.db"
        return database.exists() and database.stat().st_size > 0

    def messages(self):
        with contextlib.closing(sqlite3.connect(self.directory / "events.db", timeout=receivers.TIMEOUT_S)) as database:
            return [json.loads(document)["message"] for document, in database.execute("SELECT document FROM events")]

    def duplicates(self):
        return [line for line in read_log(self.directory / "output") if line.startswith("duplicate: ")]


class Fleet(unittest.TestCase):
    def setUp(self):
        self.directory = self.enterContext(tempfile.TemporaryDirectory())
        self.errors = self.enterContext(open(f"{self.directory}/errors", "w"))
        self.receivers = []

    def await_(self, what, condition):
        try:
            return await_(what, condition)
        except TimeoutError as error:
            for receiver in self.receivers:
                error.add_note(f"{receiver.name} (exit status {receiver.child.poll()}):")
                for line in receiver.state():
                    error.add_note(f"  {line}")
            raise

    def await_events(self, names, stored):
        """Waits for all events, and for each of them as long as `await_` does: a slow disk is not a failure."""
        missing = lambda: self.expected(names) - set(stored())
        while before := missing():
            self.await_(f"the arrival of one of {len(before)} events, {min(before)!r} among them",
                        lambda: len(missing()) < len(before))

    def start(self, kind, directory="", **attributes):
        receiver = kind()
        self.receivers.append(receiver)
        vars(receiver).update(attributes)
        return self.enterContext(receiver.start(f"{self.directory}/{directory}"))

    def start_hosts(self, section, settings, *urls):
        self.hosts = []
        for number in range(3):
            file = f"{self.directory}/host-{number}.xml"
            receivers.write_settings(file, {"sink\\native\\main": {"enabled": 0},
                                            section: {name: str(value).replace("HOST", f"host-{number}")
                                                      for name, value in settings.items()}})
            self.hosts.append(subprocess.Popen([sys.executable, "-B", __file__, "host", file, *urls], text=True, bufsize=1,
                                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors))
        self.addCleanup(self.stop_hosts)

    def stop_hosts(self):
        for process in self.hosts:
            process.stdin.close()
        for process in self.hosts:
            process.wait(receivers.TIMEOUT_S)
            process.stdout.close()

    def expected(self, names):
        return {f"host-{number} {name}" for number in range(3) for name in names}

    def begin(self, names, **fields):  # Makes each host report one event for each name.
        for number, process in enumerate(self.hosts):
            events = [{"message": f"host-{number} {name}", "source_id": f"host-{number}", "event_type": str(name)} | fields
                      for name in names]
            process.stdin.write(json.dumps(events) + "\n")

    def end(self):
        for process in self.hosts:
            self.assertEqual(process.stdout.readline(), "delivered\n", Path(self.errors.name).read_text())

    def report(self, names, **fields):
        self.begin(names, **fields)
        self.end()

    def start_broker(self):
        port_mapper = self.start(PortMapper)
        broker = self.start(Broker, port_mapper=port_mapper, node_port=free_port())
        relay = self.start(BrokerRelay, broker=broker)
        self.addCleanup(relay.child.kill)  # As in docs/fleet.md.
        return broker, relay, self.start(Subscriber, broker=broker)


class Recipes(Fleet):
    def test_rsyslog(self):
        store = self.start(Store)
        relay = self.start(Relay, store=store)
        self.start_hosts("sink\\syslog\\udp\\default", {"enabled": 1, "port": relay.port, "app_name": "HOST"})
        stored = lambda: {json.loads(line)["raw"].split("] ")[-1] for line in read_log(store.directory / "events.log")}
        all_of = lambda names: self.await_events(names, stored)
        self.report(range(20))
        all_of(range(20))
        store.stop()
        self.report(range(20, 60))  # Few enough for a receive buffer of default size.
        self.await_("the queue on disk", lambda: relay.waiting() == 120)
        relay.child.kill()  # As in docs/fleet.md.
        relay.stop()
        relay.run()
        self.report(range(60, 80))
        self.await_("the queue on disk", lambda: relay.waiting() == 180)
        self.assertEqual(stored(), self.expected(range(20)))
        store.run()
        all_of(range(80))
        relay.child.kill()

    def test_alertmanager(self):
        operators = self.start(receivers.HttpReceiver)
        peers = [f"127.0.0.1:{free_port()}" for _ in range(2)]
        pair = [self.start(Alertmanager, name, operators=operators.url, peers=order)
                for name, order in (("a", peers), ("b", peers[::-1]))]
        self.addCleanup(pair[1].child.kill)  # Killed, because leaving the cluster takes 10 s.
        for one in pair:
            self.await_("the cluster", lambda: one.metric("alertmanager_cluster_members") == 2)
        self.start_hosts("sink\\native\\main", {}, *(one.url for one in pair))

        def notified():
            bodies = [json.loads(event["body"]) for event in operators.events()]
            return collections.Counter(alert["annotations"]["summary"] for body in bodies for alert in body["alerts"])

        self.report(["door"], action="raise")
        for one in pair:  # Waits until it has checked whether the other has sent the notification.
            self.await_("the decision", lambda: one.metric("alertmanager_nflog_queries_total") >= 3)
        pair[0].child.kill()
        pair[0].stop()
        self.report(["fan"], action="raise")
        self.await_("the survivor's notification", lambda: set(notified()) == self.expected(["door", "fan"]))
        self.assertEqual(set(notified().values()), {1})

    def test_broker_duplicate(self):
        _, relay, subscriber = self.start_broker()
        event = '<132>1 2023-11-14T22:13:20Z vm packer {} door [velmora@32473 event_id="{}" utc_ns="{}"] {}'
        for procid, event_id, utc_ns, message in ((7, 1, 5, "first"), (7, 1, 5, "first"), (8, 1, 5, "another process"),
                                                  (7, 2, 5, "another id"), (7, 1, 6, "another time")):
            relay.send(event.format(procid, event_id, utc_ns, message).encode())
        self.await_("the arrival of the last event", lambda: "another time" in subscriber.messages())
        self.assertEqual(sorted(subscriber.messages()), ["another id", "another process", "another time", "first"])
        self.assertEqual(subscriber.duplicates(), ["duplicate: 5 vm 7 1"])

    def test_broker_does_not_answer(self):
        with socket.create_server(("127.0.0.1", 0)) as broker:
            port = broker.getsockname()[1]
            subscriber = self.start(Subscriber, broker=SimpleNamespace(url=f"amqp://127.0.0.1:{port}/?stack_timeout=0.1"))
            timeouts = lambda: (subscriber.directory / "output").read_text().count("subscriber.py: AMQPConnectorStackTimeout")
            self.await_("the second attempt", lambda: timeouts() >= 2)
            self.assertIsNone(subscriber.child.poll())


class BrokerCrash(Fleet):
    def test_no_event_is_lost(self):
        broker, relay, subscriber = self.start_broker()
        self.start_hosts("sink\\syslog\\udp\\default", {"enabled": 1, "port": relay.port, "app_name": "HOST"})
        all_of = lambda names: self.await_events(names, subscriber.messages)
        self.report(range(20))
        all_of(range(20))
        subscriber.child.send_signal(signal.SIGSTOP)
        self.report(range(20, 40))  # The subscriber gets them, but is stopped and does not store them.
        self.await_("the publication", lambda: relay.waiting() == 0)
        subscriber.child.kill()
        subscriber.stop()
        subscriber.run()
        all_of(range(40))
        subscriber.child.kill()
        subscriber.stop()
        self.report(range(40, 60))
        self.await_("the publication", lambda: relay.waiting() == 0)
        broker.crash()
        self.report(range(60, 80))  # The relay keeps them until the broker runs again.
        self.await_("the queue on disk", lambda: relay.waiting() >= 60)
        subscriber.run()
        broker.run()
        self.report(range(80, 100))
        all_of(range(100))
        self.assertEqual(collections.Counter(subscriber.messages()), collections.Counter(self.expected(range(100))))


if __name__ == "__main__":
    host(*sys.argv[2:]) if sys.argv[1:2] == ["host"] else unittest.main()
