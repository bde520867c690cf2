"""oxevent-check against the library itself: check_test.py [-v] [Test.test_NAME...]."""
import ctypes, json, os, pathlib, re, subprocess, sys, tempfile, unittest
from xml.sax.saxutils import escape

TOOL, LIBRARY = os.environ["OXEVENT_CHECK"], ctypes.CDLL(os.environ["OXEVENT_LIBRARY"])
read = lambda path: pathlib.Path(path).read_bytes()
DEFAULTS = read(sys.path[0] + "/../docs/default-settings.xml")
WEBHOOK, CSV, SYSLOG, SNMP = "sink>;webhook>;http>;w>;", "sink>;csv>;c>;", "sink>;syslog>;udp>;s>;", "sink>;snmp>;trap>;t>;"
ON, URL = "enabled=1;", "endpoint_url=https://h.example/in;"

# Elements of QVX\Events, one a line from line 2 on: a key as NAME>, its end as <, a value as NAME=TEXT, others as they
# are. Then the codes expected, each with its line, and the status.
CASES = [
    ("core>;queue_size=10;<;other>", "unknown-key:5", 1),
    ("core>;queue_sise=10", "unknown-value:3", 1),
    ("core>;queue_size=10;queue_size=11", "twice:4", 1),
    ("core>;queue_size= 10 ;enabled=\t1;minimum_severity=1 ", "", 0),
    ("core>;queue_size=1 0;enabled= on;minimum_severity= 4", "bad-value:4 bad-value:5 no-number:3", 2),
    ("core>;queue_size=4294967296", "no-number:3", 1),
    ("core>;enabled=0", "all-off:3", 1),
    ("core>;minimum_severity=error", "clears-hidden:3", 1),
    ("core>;minimum_severity=warning;<;sink>;native>;n>;minimum_severity=info", "severity-hidden:3 severity-hidden:8", 1),
    ("core>;enabled=maybe;minimum_severity=4;<;state>;send_clear=on ", "bad-value:3 bad-value:4 bad-value:7", 2),
    ("core>;enabled=maybe;queue_size=0;drop_policy=newset", "bad-value:3 bad-value:4 bad-value:5", 2),
    ("core=1", "value-for-key:2", 1),
    ("csv>;default>;path=x", "misplaced:2", 1),
    ("sink>;cvs>", "unknown-key:3", 1),
    ("core>;enabled>", "key-for-value:3", 1),
    ('core>;<vlaue name="enabled">1</vlaue>;<value nam="enabled">1</value>;<value name="a\\b">1</value>',
     "unknown-element:3 no-name:4 bad-name:5", 1),
    ("sink>;syslog>;s>;host=h;app_name=a", "misplaced:4", 1),
    ("sink>;csv>;enabled=1", "misplaced:3 misplaced:4", 1),
    (CSV + "d>;path=x", "misplaced:5", 1),
    (CSV + ON + "path=", "sink-refused:6", 2),
    (CSV + "path=log.csv", "filled-in-but-off:4 filled-in-but-off:5", 1),
    (CSV + "enabled=on ;path=log.csv", "bad-value:5", 2),
    ('<key name="sink\\csv"/>;sink>;csv>;<key name="a\\b"/>;<key name="' + 512 * "n" + '"/>;<key name="n"><key name="a\\b"/></key>',
     "bad-name:2 bad-name:5 bad-name:6 bad-name:7", 2),
    (CSV + "path=x;<value name='flush_each_event'>1<b/></value>", "filled-in-but-off:4 filled-in-but-off:5 nested:6", 1),
    (CSV + ON + "path=a;<;d>;" + ON + "path=./a", "same-destination:6 same-destination:10", 1),
    (CSV + ON + "path=f.xml", "own-file:6", 1),
    (CSV + ON + "path= a", "blanks:6", 1),
    (CSV + ON + "path=a\x7F", "control:6", 1),
    (CSV + ON + "path=~/a;<;d>;" + ON + "path=$HOME/b", "bad-path:6 bad-path:10", 1),
    (CSV + ON + "path=" + 2048 * "x", "cut:6", 1),
    ("sink>;native>;n>;enabled=0", "no-sink:5", 1),
    ("sink>;native>;n>;category=mine;facility=local8", "no-effect:5 unknown-word:6", 1),
    (SYSLOG + ON + "port=65536;app_name=" + 49 * "a", "sink-refused:7 cut:8", 2),
    (SYSLOG + ON + "host=10.0.0.256", "bad-host:7", 1),
    (SNMP + ON + "version=3;port=70000", "sink-refused:7 sink-refused:8", 2),
    (SNMP + ON + "host=;community=", "empty:7 empty:8", 1),
    (SNMP + ON + "trap_oid=1.3.x;enterprise_oid=.1.3", "bad-oid:7 bad-oid:8", 1),
    (WEBHOOK + ON, "sink-refused:5", 2),
    (SNMP + "enabled=0;version=3", "sink-refused:7", 1),
    (WEBHOOK + ON + "endpoint_url=https://u:p4ssword@h.example/;request_timeout_ms=49;connect_timeout_ms=50",
     "secret-in-url:7 short-time:8", 1),
    (WEBHOOK + ON + URL + "bearer_token=Bearer x", "bad-token:8", 1),
    (WEBHOOK + ON + URL + "bearer_token=x y", "bad-token:8", 1),
    (WEBHOOK + ON + URL + "basic_username=u", "no-password:8", 1),
    (WEBHOOK + "payload_mode=xml;endpoint_url=ftp://h;" + ON, "sink-refused:6 sink-refused:7", 2),
    (WEBHOOK + ON + "endpoint_url=https://u:p4ssword@h.example:99999/", "bad-url:7", 1),
    (WEBHOOK + ON + URL + "tls_verify=0;headers=none|Expect: 1|Bearer p4ssword: c|X-A : 1|X-B:\t2",
     "tls-unverified:8" + 3 * " bad-header:9" + " reserved-header:9", 1),
    (WEBHOOK + ON + "endpoint_url=http://h.example/;bearer_token=t;headers=Authorization: x",
     "secret-in-clear:7 secret-in-clear:8 two-authorizations:8 secret-in-clear:9 two-authorizations:9", 1),
    (WEBHOOK + ON + URL + "retry_count=4294967295", "no-try:8", 1),
    (WEBHOOK + ON + URL + "retry_count=20", "shutdown-delay:8", 1),
    (WEBHOOK + ON + URL + "payload_mode=cloudevents;cloudevents_source=my plant", "bad-uri:9", 1),
    ("sink>;cloudevents>;http>;c>;" + ON + URL, "tls-unverified:7", 1),
    ("core>;<!-- kept -->;minimum_severity=debug;<;<note>kept</note>;" + WEBHOOK + ON + URL + "bearer_token=t", "", 0),
]


def document(short):
    lines, open_keys = [], 0
    for token in short.strip(";").split(";"):
        value = re.fullmatch(r"(\w+)=(.*)", token)
        open_keys += token.endswith(">") and not token.startswith("<") or -(token == "<")
        lines.append(f'<value name="{value[1]}">{escape(value[2])}</value>' if value else "</key>" if token == "<" else
                     token if token.startswith("<") else f'<key name="{token[:-1]}">')
    return '<config><key name="QVX"><key name="Events">\n' + "\n".join(lines) + open_keys * "</key>" + "</key></key></config>"


class Test(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.addCleanup(os.chdir, os.getcwd())
        os.chdir(folder.name)

    def write(self, text):
        with open(os.open("f.xml", os.O_CREAT | os.O_TRUNC | os.O_WRONLY, 0o600), "wb") as file:
            file.write(text if isinstance(text, bytes) else text.encode())

    def run_tool(self, *arguments):  # Which leaves everything as it is.
        state = lambda: [(entry.name, entry.stat().st_ino, entry.stat().st_mtime_ns, read(entry))
                         for entry in os.scandir()]
        before = state()
        done = subprocess.run([TOOL, *arguments], capture_output=True)
        self.assertEqual(state(), before)
        return done

    def initialize(self):  # The error text; empty: the library starts, which completes the file.
        text = ctypes.create_string_buffer(4096)
        if LIBRARY.oxEventInitialize(b"f.xml") == 0:
            LIBRARY.oxEventShutdown()
        else:
            LIBRARY.oxEventGetLastError(text, len(text))
        return text.value.decode()

    def test_findings(self):
        for short, expected, status in CASES:
            with self.subTest(short):
                self.write(document(short))
                found = self.run_tool("--json", "f.xml")
                self.assertEqual(sorted(f"{f['code']}:{f['line']}" for f in json.loads(found.stdout)), sorted(expected.split()))
                self.assertEqual((found.returncode, [f["code"] for f in json.loads(found.stdout) if not f["remedy"]]), (status, []))
                told = self.run_tool("f.xml").stdout.decode()
                self.assertNotIn("p4ssword", told)
                if status == 2:
                    refusal = self.initialize()
                    self.assertEqual(told.splitlines()[-1], "f.xml: the library " + (
                        "does not start with it: " + refusal if refusal else "starts without the sections that the errors name"))
                self.assertEqual(told.endswith(": no problems\n"), status == 0)

    def test_says_what_the_system_log_does_to_the_hosts_lines_when_asked_for_more(self):
        for settings, told in (("enabled=1", True), ("enabled=0", False)):
            self.write(document("sink>;native>;n>;" + settings))
            found = json.loads(self.run_tool("--json", "--verbose", "f.xml").stdout)
            self.assertEqual("host-lines" in [f["code"] for f in found], told)

    def test_files_that_do_not_open(self):
        self.write(document("core>;queue_sizeY=1;minimum_severity=Y(").encode().replace(b"Y", b"\xe2\x82"))
        found = json.loads(self.run_tool("--json", "f.xml").stdout.decode())
        self.assertEqual([(f["key"][-10:], "\ufffd(" in f["text"]) for f in found], [("eue_size\ufffd\ufffd", False), ("m_severity", True)])
        for text, line in ((b"<config>\n<key></config>", 2), (b"x", 1), (b"<config/>\n<config/>", 2), (b"<config>\0", 1),
                           (b"<config>\n&#0;", 2), (b"<config>\n\n<!-- a\n -- b\n--></config>", 4), (b"<config\n a='1\n&#1;'/>", 3)):
            self.write(text)
            found = json.loads(self.run_tool("--json", "f.xml").stdout)
            self.assertEqual([(f["line"], f["text"], f["severity"]) for f in found], [(line, self.initialize(), "error")])
        for path in ("none", ".", "/dev/zero"):
            done = self.run_tool(path)
            self.assertEqual((done.returncode, done.stdout.decode().splitlines()[0]),
                             (2, f"{path}:1:1: error: Unable to open oxEvent config: {path}"))

    def test_above_its_own_keys_only_what_was_meant_for_it(self):
        core = '<key name="core"><value name="queue_size">9</value></key>'
        for text, line in ((f'<key name="QV">\n<key name="Events">{core}</key></key>', 1),
                           (f'<key name="Events">{core}</key>', 1), (f'<key name="QVX">\n<key name="Alarms">{core}</key></key>', 2),
                           ('<key name="QVX/Events/core"/>', 1), ('<key name="QVX">\n<key name="Events.core"/></key>', 2),
                           ('<key name="QVX"/>\n<key name="QVX"/>', 2), ('<value name="QVX">1</value>', 1),
                           ('<key name="Host"><key name="Events"/>text</key><key name="QVX.Player"/><key name="core"><value name="speed">1</value></key>', 0)):
            self.write(f"<config>{text}</config>")
            found = json.loads(self.run_tool("--json", "f.xml").stdout)
            self.assertEqual([f["line"] for f in found], [line] if line else [])

    def test_completes_as_the_library_does(self):
        for text in (document(CASES[3][0]), document(CASES[-1][0]), DEFAULTS, b""):
            self.write(text)
            completed = self.run_tool("--complete", "f.xml").stdout
            self.assertEqual((self.initialize(), completed), ("", read("f.xml")))
        self.assertEqual(completed, DEFAULTS)
        self.write(document("core>;queue_size=0"))
        refused = self.run_tool("--complete", "f.xml")
        self.assertEqual((refused.returncode, refused.stdout), (2, b""))

    def test_others_may_read_the_secret(self):
        self.write(document(CASES[-1][0]))
        os.chmod("f.xml", 0o644)
        self.assertIn(b"f.xml:13:1: warning: QVX\\Events\\sink\\webhook\\http\\w\\bearer_token: ", self.run_tool("f.xml").stdout)

    def test_explains(self):
        keys = (r"core\queue_size", "QVX/Events/core/queue_size", "core.queue_size", "queue_size")
        self.assertEqual(len({self.run_tool("--explain", key).stdout for key in keys}), 1)
        everything = self.run_tool("--explain", "QVX\\Events").stdout.decode()
        for name in re.findall(rb'value name="(\w+)"', DEFAULTS):
            self.assertIn(f"\\{name.decode()}\n", everything)
        self.assertIn(b"did you mean core\\queue_size?", self.run_tool("--explain", r"core\que_size").stderr)


if __name__ == "__main__":
    unittest.main()
