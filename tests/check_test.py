"""oxevent-check: what it says of each mistake, where each limit is, and that the library agrees.

check_test.py [-v] [Test.test_NAME...]
"""
import ctypes, json, os, re, subprocess, sys, tempfile, unittest
from pathlib import Path
from typing import NamedTuple
from xml.sax.saxutils import escape

TOOL, LIBRARY = os.environ["OXEVENT_CHECK"], ctypes.CDLL(os.environ["OXEVENT_LIBRARY"])
DEFAULTS = (Path(sys.path[0]) / "../docs/default-settings.xml").read_bytes()

# Elements of QVX\\Events, one a line from line 2 on: a key as NAME>, its end as <, a value as NAME=TEXT, others as they
# are.
CORE, NATIVE, ALERTS = "core>;", "sink>;native>;n>;", "sink>;alertmanager>;a>;"
WEBHOOK, CSV, SYSLOG, SNMP = "sink>;webhook>;http>;w>;", "sink>;csv>;c>;", "sink>;syslog>;udp>;s>;", "sink>;snmp>;trap>;t>;"
ON, URL = "enabled=1;", "endpoint_url=https://h.example/in;"
POST, PLAIN = WEBHOOK + ON + URL, WEBHOOK + ON + "endpoint_url=http://h/;"
CLOUD, CLOUDEVENTS = POST + "payload_mode=cloudevents;", "sink>;cloudevents>;http>;c>;" + ON + URL
KEPT = "core>;<!-- kept -->;minimum_severity=debug;<;<note>kept</note>;" + POST + "bearer_token=t"


def document(short):
    lines, open_keys = [], 0
    for token in short.strip(";").split(";"):
        value = re.fullmatch(r"(\w+)=(.*)", token)
        open_keys += token.endswith(">") and not token.startswith("<") or -(token == "<")
        lines.append(f'<value name="{value[1]}">{escape(value[2])}</value>' if value else "</key>" if token == "<" else
                     token if token.startswith("<") else f'<key name="{token[:-1]}">')
    return '<config><key name="QVX"><key name="Events">\n' + "\n".join(lines) + open_keys * "</key>" + "</key></key></config>"


class Limit(NamedTuple):
    """A value on both sides of each of its limits."""
    above: str     # The elements around it, as `document` takes them.
    setting: str
    good: list     # Texts that are no mistake.
    finding: str   # What is said of the others; {} stands for the text, {name} for its beginning to a colon.
    bad: list


class Case(NamedTuple):
    settings: str     # As `document` takes them, or the whole of a <config>.
    findings: list    # LINE:COLUMN SEVERITY TEXT of each, in their order.
    remedy: str = ""  # Of the first; empty: any.


NUMBER = "'{}' is no number from 0 to 4294967295: "
CONTROL = "holds a line end or another control character"
URI, OID, HOST = "'{}' is no URI reference: ", "'{}' is no object identifier: ", "'{}' is no host: "
LIMITS = [
    Limit(CORE, "queue_size", ["1", "4294967295"], NUMBER + "1024 counts, and the library writes that over it in the file",
          ["2x", "4294967296"]),
    Limit(POST, "retry_count", ["0"], NUMBER + "0 counts, and the library writes that over it in the file", ["-1"]),
    Limit(POST, "connect_timeout_ms", ["0", "50"], "{} ms is hardly enough for a request", ["1", "49"]),
    Limit("state>;", "default_repeat_interval_sec", ["0"], NUMBER + "1800 counts, and the library writes that over it in the file",
          [""]),
    Limit(POST, "tls_verify", ["1", "on"], "'{}' counts as on", ["2"]),
    Limit(SYSLOG + ON, "port", ["0", "65535"], "oxEvent syslog UDP resolve failed for 127.0.0.1:{} error=-8", ["65536"]),
    Limit(SNMP + ON, "port", ["0", "65535"], "oxEvent SNMP trap resolve failed for 127.0.0.1:{} error=-8", ["65536"]),
    Limit(POST, "payload_mode", ["", "NATIVE"], "oxEvent webhook payload_mode must be native_json or cloudevents", ["json"]),
    Limit(SYSLOG + ON, "app_name", [48 * "a"], "has 49 bytes; what is beyond 48 is cut off", [49 * "a"]),
    Limit(SYSLOG + ON, "app_name", ["!~"], "holds characters that messages carry as _", ["a b", "a\x7f", "é"]),
    Limit(ALERTS + ON, "alertname_prefix", [2047 * "a"], "has 2048 bytes; what is beyond 2047 is cut off", [2048 * "a"]),
    Limit(ALERTS + ON, "alertname_prefix", ["aZ9_"], "holds characters that are left out of the alert's name", ["a-b"]),
    Limit(ALERTS, "url", [""], "is read and carried only: changing it has no effect", ["http://h/"]),
    Limit(NATIVE, "source_name", ["a b", "é"], CONTROL, ["a\tb", "a\x7f"]),
    Limit(NATIVE, "facility", ["LOCAL7"], "'{}' is no facility: it counts as local4", ["x", 60 * "x"]),
    Limit(NATIVE, "facility", [], "'" + 59 * "x" + "...' is no facility: it counts as local4", [59 * "x" + "é"]),
    Limit(NATIVE, "facility", [], "'" + 60 * "x" + "...' is no facility: it counts as local4", [61 * "x"]),
    Limit(NATIVE, "facility", [], "'...' is no facility: it counts as local4", [61 * "\udc80"]),
    Limit(CSV + ON, "path", ["a b"], CONTROL, ["a\tb"]),
    Limit(CSV + ON, "path", ["a.csv"], "'{}' names a folder", ["a/", "."]),
    Limit(CSV + ON, "path", ["a~/b"], "'{}' is taken as it stands: no ~, no variable, no URL is resolved", ["~/a", "file:a", "a$b"]),
    Limit(SYSLOG + ON, "host", ["::1", "fe80::1%lo", "a-b_c.d.", "é", "1-2", "10.0.0.1", 253 * "a"], HOST + "no name is made so",
          ["a..b", ".a"]),
    Limit(SYSLOG + ON, "host", [], "'" + 60 * "a" + "...' is no host: no name is made so", [254 * "a"]),
    Limit(SYSLOG + ON, "host", [], HOST + "it begins with a scheme", ["http://h"]),
    Limit(SYSLOG + ON, "host", [], HOST + "brackets are for URLs", ["[::1]"]),
    Limit(SYSLOG + ON, "host", [], HOST + "the port is a setting of its own", ["h:80"]),
    Limit(SYSLOG + ON, "host", [], HOST + "it holds characters that no name has", ["a!b", "a b"]),
    Limit(SYSLOG + ON, "host", [], HOST + "no IPv4 address is made so", ["10.0.0.256"]),
    Limit(SNMP + ON, "trap_oid", ["1.39", "2.47", "2.47.48", "0.0.4294967295"], OID + "every event to this sink fails",
          ["1", "1.40", "3.1", "1.3.4294967296"]),
    Limit(SNMP + ON, "trap_oid", [], OID + "the traps carry 2.0 to 2.47 only", ["2.48", "2.48.1", "2.4294967295"]),
    Limit(CLOUD, "cloudevents_source", ["a%09", "%fF", "a#b", "//[::1]/x", "A+1-.z:b", "a/1:c", "/-._~:?@!$&'()*+,="],
          URI + "% without two hex digits", ["a%2", "%/0", "%:0", "%0g", "%`0"]),
    Limit(CLOUD, "cloudevents_source", [], URI + "brackets outside the host", ["[a]", "a]", "///[x]"]),
    Limit(CLOUD, "cloudevents_source", [], URI + "[ without ]", ["//[::1"]),
    Limit(CLOUD, "cloudevents_source", [], URI + "a character that has to be written as %XX", ["a b", "é", "a^"]),
    Limit(CLOUD, "cloudevents_source", [], URI + "a second #", ["a#b#"]),
    Limit(CLOUD, "cloudevents_source", [], URI + "no scheme before the colon", [":a", "1a:b", "+a:b", "a_b:c"]),
    Limit(POST, "bearer_token", ["a-b"], "begins with what the sink puts before it: Authorization: Bearer",
          ["Bearer t", "BASIC t", "Authorization:t"]),
    Limit(POST, "bearer_token", [""], "holds blanks, which no token has (RFC 6750, section 2.1)", ["a b"]),
    Limit(POST, "bearer_token", [], "has blanks at its ends, which count", ["a b ", "\ta"]),
    Limit(POST, "basic_username", [""], "a name without basic_password", ["u"]),
    Limit(POST, "basic_password", [""], "a password without basic_username", ["p"]),
    Limit(POST + "basic_password=p;", "basic_username", ["u"],
          "holds a colon, at which the server ends the name (RFC 7617, section 2)", ["u:v"]),
    Limit(POST, "headers", ["Az9!#$%&'*+-.^_`~: 1", " a: b\tc ", "a:1||b:2"], 
          "the name of a header line holds what none may, so that every post fails: line 1",
          ["a(: 1", "é: 1"]),
    Limit(POST, "headers", [], "expect: the client never sends it and passes this line over", ["Expect : 1"]),
    Limit(POST, "headers", [], "a line without a name and a colon is passed over: line 1", [": 1"]),
    Limit(POST, "headers", [], "a line without a name and a colon is passed over: line 3", ["a:1||b:2|c|d:4"]),
    Limit(POST, "headers", [], "{name}: the client sets it itself and passes this line over",
          ["content-length: 1", "transfer-encoding: 1"]),
    Limit(POST, "headers", [], "{name}: the sink sends one of its own; this would be a second",
          ["content-type: a", "user-agent: a"]),
    Limit(POST, "headers", [], "x-oxevent-tls-verify: the setting tls_verify counts; this line is passed over",
          ["X-oxEvent-tls-verify: 0"]),
    Limit(PLAIN, "headers", ["X-Plant: key"], "goes over plain http",
          ["X-Auth: 1", "X-Token: 1", "X-Key: 1", "Cookie: 1", "X-Secret: 1", "X-Password: 1"]),
    Limit(WEBHOOK + ON + "bearer_token=t;", "endpoint_url",
          ["HTTPS://h/", "http://LOCALHOST", "http://127.9.9.9/", "http://[::1]:80/", "http://a.localhost/"],
          "plain http carries the sink's secrets readable", ["http://h/", "http://localhost.example", "http://[::2]/"]),
    Limit(WEBHOOK + ON, "endpoint_url", ["https://u@h/", "http://h"], "holds a password, which error texts would show",
          ["http://u:p@h/", "https://u:p@h/"]),
    Limit(WEBHOOK + ON, "endpoint_url", [], "'{}' is no URL of http or https: no host",
          ["http://", "https:///x", "http://?x", "http://#x", "https://:443/"]),
    Limit(WEBHOOK + ON, "endpoint_url", [],
          "'{}' is no URL of http or https: blanks and what is no ASCII have to be written as %XX",
          ["http://h/a b", "http://h/é", "http://h/\x7f"]),
    Limit(WEBHOOK + ON, "endpoint_url", [],
          "is no URL of http or https: blanks and what is no ASCII have to be written as %XX", ["http://u:p4ssword@h/a b"]),
    Limit(WEBHOOK, "endpoint_url", [""], "the sink is off by default, but filled in", ["https://h/"]),
    Limit(WEBHOOK, "headers", [""], "the sink is off by default, but filled in", ["a: b"]),
    Limit(WEBHOOK, "bearer_token", [""], "the sink is off by default, but filled in", ["t"]),
    Limit(SNMP, "community", ["cobalt"], "the sink is off by default, but filled in", ["public"]),
    Limit(SYSLOG, "host", ["127.0.0.1"], "the sink is off by default, but filled in", ["h"]),
    Limit(SYSLOG, "app_name", ["x"], "holds characters that messages carry as _", ["x y"]),
]

PASSED = "the library passes it over"
TAKES = "while endpoints do not answer, one event takes up to {} s by the HTTP sinks, and oxEventShutdown up to {} s"
CASES = [
    # Values that the loader or a sink refuses.
    Case("core>;enabled=maybe;queue_size=ten", [r"3:1 error Invalid boolean value for QVX\Events\core\enabled: maybe",
         "4:1 warning 'ten' is no number from 0 to 4294967295: 1024 counts"],
         "Accepted, in any case: 1, true, yes, on, enabled, 0, false, no, off, disabled"),
    Case("core>;minimum_severity=warnin", [r"3:1 error Invalid minimum_severity value for QVX\Events\core\minimum_severity: warnin"],
         "Accepted, in any case: debug, info, information, warning, warn, error, err; did you mean warning?"),
    Case("core>;enabled=on ", [r"3:1 error Invalid boolean value for QVX\Events\core\enabled: on "],
         "Remove the blanks at its ends, which count."),
    Case(NATIVE + "facility=Local_77", ["5:1 warning 'Local_77' is no facility: it counts as local4"]),
    Case(WEBHOOK + "payload_mode=cloudevent", ["6:1 warning the library would not start with this sink enabled: "
         "oxEvent webhook payload_mode must be native_json or cloudevents"],
         "Set it to native_json or cloudevents, without blanks around it; did you mean cloudevents?"),
    Case(WEBHOOK + "enabled=0;endpoint_url=h", ["6:1 warning the sink is off, but filled in",
         "7:1 warning the library would not start with this sink enabled: oxEvent webhook sink requires an http:// or https:// "
         "endpoint_url", "7:1 note has no effect while the sink is off"],
         "Set enabled to 1; or else take its endpoint_url out."),
    Case(CSV + "enabled=0;path=", []),
    Case(CSV + ON + "path=;<;d>;" + ON + "path=;", ["6:1 error oxEvent CSV sink path is empty",
         "10:1 error oxEvent CSV sink path is empty"]),
    Case(ALERTS + "authorization_token=t;retry_count=1", ["5:1 warning is read and carried only: changing it has no effect",
         "6:1 warning is read and carried only: changing it has no effect"],
         "Leave its default. Carried, without effect: the host posts the documents."),
    # What has no place in the file.
    Case("core>;port=1;zzz=1",
         [r"3:1 warning the library knows no such setting here; QVX\Events\sink\syslog\udp has one of that name",
          "4:1 warning the library knows no such setting here"],
         "The settings of this key: enabled, minimum_severity, queue_size, drop_policy."),
    Case("core>;<value name='Q-u-e-u-e S i z e'/>;quuee_size=1", ["3:1 warning the library knows no such setting here; did you mean queue_size?",
         "4:1 warning the library knows no such setting here; did you mean queue_size?"]),
    Case("sink>;zzz=1;zzy>", ["3:1 warning the library knows no such value here", "4:1 warning the library knows no such key here"],
         r"Below QVX\Events\sink it reads: csv, syslog, native, cloudevents, webhook, snmp, alertmanager."),
    Case("sink>;native>;enabled=1;source_name=x", ["3:1 note holds instances, not settings",
         f"4:1 warning a value beside the instances: {PASSED}", f"5:1 warning a value beside the instances: {PASSED}"]),
    Case("sink>;csv>;path>;<; a>;<;enabled>;flush_each_event=0", ["4:1 warning is a key, which makes it an instance with this name",
         "6:1 warning the name has blanks at its ends, which count"],
         r"Settings are values in a key of their own below QVX\Events\sink\csv, such as default."),
    Case("core>;enabled>;<;csv>;path=x", ["3:1 warning is a key, where the library looks for a value",
         f"5:1 warning a key among settings: {PASSED}"], 'Write <value name="enabled">TEXT</value>.'),
    Case("core>;csv>;path=x", [f"3:1 warning a key among settings: {PASSED}"],
         r"Move it to QVX\Events\sink\csv, where its settings belong."),
    Case("core>;foo>;bar=x;enabled=1;minimum_severity=info", [f"3:1 warning a key among settings: {PASSED}"], "Remove it."),
    Case("state=1;csv>;flush_each_event=1", ["2:1 warning is a value, where the library looks for a key",
         rf"3:1 warning {PASSED}: its settings belong in QVX\Events\sink\csv\csv"], 'Write <key name="state">.'),
    Case("sink>;core>;queue_size=5", [rf"3:1 warning {PASSED}: its settings belong in QVX\Events\core"]),
    Case("zz>;community=x;path=a;flush_each_event=0", [rf"2:1 warning {PASSED}: its settings belong in QVX\Events\sink\csv\zz"]),
    Case("udp>;a>;app_name=x", [rf"2:1 warning {PASSED}: it belongs in QVX\Events\sink\syslog"]),
    Case("udp>;a>;zzz=1;<;<;state>;zzz>", ["2:1 warning the library knows no such key here",
         f"8:1 warning a key among settings: {PASSED}"]),
    Case("sink>;http>;w>;auth_header=t", [rf"3:1 warning {PASSED}: it belongs in QVX\Events\sink\cloudevents"]),
    Case("Core>;queue_size=5;<;snk>;csv>;c>;path=x", ["2:1 warning the library knows no such key here; did you mean core?",
         "5:1 warning the library knows no such key here; did you mean sink?"]),
    Case("<setting name='core'/>;<vaule name='x'/>;<note name='x'/>;<KEY name='state'/>",
         ["2:1 warning the library passes the element <setting> over",
          "3:1 warning the library passes the element <vaule> over; did you mean value?",
          "5:1 warning the library passes the element <KEY> over; did you mean key?"]),
    Case("core>;<value>1</value>;<key/>", [f"3:1 warning a <value> without the attribute name: {PASSED}",
         f"4:1 warning a <key> without the attribute name: {PASSED}"], 'Write <value name="NAME">.'),
    Case("core>;<value name='queue_size'>7<b/><c/></value>;<value name='drop_policy' value='newest'>drop<!-- x --></value>",
         ["3:1 warning holds the element <b>, which the library passes over",
          "4:1 warning has its text in an attribute, which the library passes over"]),
    Case(f'core>;<value name=""/>;<value name="{511 * "x"}"/>;<value name="{512 * "x"}"/>;<value name="a\\b"/>',
         [f"3:1 warning its name is empty: {PASSED}", "4:1 warning the library knows no such setting here",
          f"5:1 warning its name is too long: {PASSED}", f"6:1 warning its name is a path: {PASSED}"]),
    # Above the library's own keys.
    Case('<config><key name="QVX/Events/core"/></config>',
         ["1:9 warning the library knows no such key here; each key of a path is an element of its own"],
         "Below the root it reads: QVX."),
    Case('<config><key name="QVX"><key name="Events.core"/></key></config>',
         ["1:25 warning the library knows no such key here; each key of a path is an element of its own"],
         "Below QVX it reads: Events."),
    Case('<config><key name="QVX.Player"/><key name="OVX/Events"/><key name="Evnts"/><value name="core">x</value>y</config>', []),
    Case('<config><key name="H"><key name="Events"><key name="core"><value name="queue_size">1</value></key></key></key></config>',
         ["1:9 warning the library knows no such key here; did you mean QVX?"]),
    Case('<config><key name="core"><value name="queue_size">1</value></key></config>',
         [rf"1:9 warning {PASSED}: it belongs in QVX\Events"]),
    Case('<config><key name="QVX\\Events"/><key name=""/><key name="a\\b"/></config>',
         [f"1:9 error its name is a path: {PASSED}, with everything in it"]),
    Case('<config><key name="a"/><key name="a"/><key name="QVX"/>\n <value name="QVX"/> <key name="QVX"/></config>',
         ["2:2 warning is a value, where the library looks for a key",
          "2:22 warning is here a second time: the first counts, this one is passed over"]),
    Case('<config><key nam="QVX"/><key nam="a"/><kye name="QVX"/><kye name="a"/></config>',
         [f"1:9 warning a <key> without the attribute name: {PASSED}",
          "1:39 warning the library passes the element <kye> over; did you mean key?"]),
    Case('<config><key name="QVX"><key name="Events">a<![CDATA[b]]><!--c--> \n</key></key></config>',
         ["1:25 warning holds the text 'a', which the library passes over",
          "1:25 warning holds the text 'b', which the library passes over"]),
    # Sinks together.
    Case(CSV + ON + "path=a;<;d>;" + ON + "path=./a", ["6:1 note is the first of the two",
         r"10:1 warning writes to the same file as QVX\Events\sink\csv\c: each event comes twice, in any order"]),
    Case(WEBHOOK + ON + "endpoint_url=HTTPS://H/?a;<;v>;" + ON + "endpoint_url=https://h:443/?a;<;u>;" + ON +
         "endpoint_url=https://h/?b;<;t>;" + ON + "endpoint_url=https://h/a?b;<;s>;" + ON + "endpoint_url=http://h:443/?a;<;r>;" + ON +
         "endpoint_url=https://g/?a",
         ["7:1 note is the first of the two",
          r"11:1 warning sends to the same place as QVX\Events\sink\webhook\http\w: each event comes twice"]),
    Case(SYSLOG + ON + "host=A;port=0;<;t>;" + ON + "host=a;port=514;<;u>;" + ON + "host=a;port=515",
         ["7:1 note is the first of the two",
          r"12:1 warning sends to the same place as QVX\Events\sink\syslog\udp\s: each event comes twice"]),
    Case(SNMP + ON + "port=0;<;u>;" + ON + "host=127.0.0.1;port=162;<;v>;" + ON + "port=163",
         ["5:1 note is the first of the two",
          r"11:1 warning sends to the same place as QVX\Events\sink\snmp\trap\t: each event comes twice"]),
    Case(NATIVE + "facility=local4;<;m>;facility=x;<;o>;facility=local3", ["5:1 note is the first of the two",
         "8:1 warning 'x' is no facility: it counts as local4",
         r"8:1 warning sends to the same place as QVX\Events\sink\native\n: each event comes twice"]),
    Case("core>;minimum_severity=warning;<;" + CSV + ON + "path=a;minimum_severity=info;<;d>;" + ON +
         "path=b;minimum_severity=0;<;e>;" + ON + "path=c;minimum_severity=2;<;f>;minimum_severity=0",
         ["3:1 note drops what a sink asks for",
          "10:1 warning asks for events that minimum_severity of the core, warning, drops",
          "15:1 warning asks for events that minimum_severity of the core, warning, drops"]),
    Case("core>;minimum_severity=error;<;state>;default_repeat_interval_sec=5",
         ["3:1 warning a clear below error is dropped, so that its condition stays raised and is not reported again before 5 s"]),
    Case("core>;minimum_severity=error;<;state>;enabled=0", []),
    Case("core>;minimum_severity=error;<;state>;dedupe_enabled=0", []),
    Case(NATIVE + "enabled=0;<;m>;enabled=0",
         ["5:1 warning no sink is enabled: only callbacks that the host registers get the events"]),
    Case(POST + "cloudevents_source=/a;cloudevents_subject_prefix=b", ["8:1 warning has no effect with this payload_mode",
         "9:1 warning has no effect with this payload_mode"]),
    Case(POST + "cloudevents_source=/oxEvent;cloudevents_subject_prefix=b",
         ["9:1 warning has no effect with this payload_mode"]),
    Case(SNMP + ON + "host=;community=;trap_oid=",
         ["7:1 warning is empty: 127.0.0.1 counts", "8:1 warning is empty: cobalt counts",
         "9:1 warning is empty: 1.3.6.1.4.1.32473.1.1.0.1 counts"]),
    # The HTTP sinks.
    Case(POST + "bearer_token=t;basic_username=u;basic_password=p;headers=Authorization: x",
         ["8:1 note each request carries 3 Authorization lines", "9:1 warning each request carries 3 Authorization lines",
          "11:1 note each request carries 3 Authorization lines"]),
    Case(CLOUDEVENTS + "auth_header=Authorization: a|AUTHORIZATION: b",
         ["7:1 warning this section never verifies the endpoint's certificate",
          "8:1 warning each request carries 2 Authorization lines"]),
    Case(POST + "tls_verify=0", ["8:1 warning any certificate will do: whoever is on the way can read and change the events"]),
    Case(PLAIN + "tls_verify=0;bearer_token=t;headers=X-Key: k", ["7:1 warning plain http carries the sink's secrets readable",
         "9:1 note goes over plain http", "10:1 note goes over plain http"]),
    Case(WEBHOOK + "bearer_token=;basic_username=u:v", ["7:1 warning a name without basic_password",
         "7:1 warning holds a colon, at which the server ends the name (RFC 7617, section 2)"]),
    Case(POST + "request_timeout_ms=60001", ["8:1 warning " + TAKES.format(60, 65)]),
    Case(POST + "request_timeout_ms=60049", ["8:1 warning " + TAKES.format(60, 65)]),
    Case(POST + "retry_count=199;request_timeout_ms=0;backoff_ms=0", ["8:1 warning " + TAKES.format(1049.8, 1054.8)]),
    Case(POST + "request_timeout_ms=40000;retry_count=1", ["8:1 warning " + TAKES.format(80.3, 85.3)]),
    Case(POST + "retry_count=1;backoff_ms=55000", ["8:1 warning " + TAKES.format(65, 70)]),
    Case(POST + "retry_count=11;request_timeout_ms=6000", ["8:1 warning " + TAKES.format(74.8, 79.8)]),
    Case(POST + "request_timeout_ms=750;connect_timeout_ms=700;retry_count=3155759999",
         ["10:1 warning " + TAKES.format(3155759999.8, 0).replace("0 s", "a century and more")]),
    Case(POST + "request_timeout_ms=750;connect_timeout_ms=700;retry_count=3155760000",
         ["10:1 warning " + TAKES.replace("{} s", "a century and more")]),
    Case(POST + "retry_count=4294967294;request_timeout_ms=2147483650;backoff_ms=2147483648",  # 2^64 ms and 25 days.
         ["8:1 warning " + TAKES.replace("{} s", "a century and more")]),
    Case(CLOUDEVENTS + "timeout_ms=35000;<;d>;" + ON + "endpoint_url=https://g/;timeout_ms=36000",
         ["7:1 warning this section never verifies the endpoint's certificate",
          "12:1 warning this section never verifies the endpoint's certificate", "13:1 warning " + TAKES.format(71, 76)]),
]
DETAILS = [  # With --verbose.
    Case(POST + "request_timeout_ms=60000", ["8:1 note " + TAKES.format(60, 65)]),
    Case(POST + "request_timeout_ms=0;connect_timeout_ms=6000", ["5:1 note " + TAKES.format(5, 10)]),
    Case(POST + "connect_timeout_ms=5001",
         ["5:1 note " + TAKES.format(5, 10), "8:1 note is over request_timeout_ms, which ends all"]),
    Case(POST + "connect_timeout_ms=5000", ["5:1 note " + TAKES.format(5, 10)]),
    Case(POST + "retry_count=4294967295;backoff_ms=9",
         ["8:1 warning 4294967295 makes no try at all: every event fails", "8:1 note " + TAKES.format(0, 5)]),
    Case("state>;enabled=0", ["3:1 note every event goes out as reported: no duplicate is recognised"]),
    Case("state>;dedupe_enabled=0", ["3:1 note every event goes out as reported: no duplicate is recognised"]),
    Case(ALERTS + ON, ["5:1 note the host posts the documents; this sink sends nothing"]),
    Case("core>;queue_size=1", []),
]

CODES = [  # With the lines; the status; 2: the library refuses, or passes enabled sections over.
    ("core>;queue_size=10;queue_size=11;queue_sise=10;<;other>", "twice:4 unknown-value:5 unknown-key:7", 1),
    ("core>;queue_size= 10 ;enabled=\t1;minimum_severity=1 ", "", 0),
    ("core>;queue_size=1 0;enabled= on;minimum_severity= 4", "bad-value:4 bad-value:5 no-number:3", 2),
    ("core>;enabled=0", "all-off:3", 1),
    ("core>;minimum_severity=warning;<;sink>;native>;n>;minimum_severity=info", "severity-hidden:3 severity-hidden:8", 1),
    ("core=1;csv>;default>;path=x", "value-for-key:2 misplaced:3", 1),
    ('core>;enabled>;<;<vlaue name="enabled">1</vlaue>;<value nam="enabled">1</value>;<value name="a\\b">1</value>',
     "key-for-value:3 unknown-element:5 no-name:6 bad-name:7", 1),
    ('<key name="sink\\csv"/>;sink>;csv>;<key name="a\\b"/>;<key name="' + 512 * "n" + '"/>;<key name="n"><key name="a\\b"/></key>',
     "bad-name:2 bad-name:5 bad-name:6 bad-name:7", 2),
    ('sink>;csv>;<key name="a\\b"/>', "bad-name:4", 2),
    (CSV + "path=x;<value name='flush_each_event'>1<b/></value>", "filled-in-but-off:4 filled-in-but-off:5 nested:6", 1),
    (CSV + ON + "path=f.xml;<;d>;" + ON + "path= a;<;e>;" + ON + "path=a\x7F;<;f>;" + ON + "path=~/a;<;g>;" + ON + "path=" + 2048 * "x",
     "own-file:6 blanks:10 control:14 bad-path:18 cut:22", 1),
    ("sink>;native>;n>;category=mine;facility=local8;<;<;csv>;c>;" + ON + "path=a;<;d>;" + ON + "path=./a",
     "no-effect:5 unknown-word:6 same-destination:12 same-destination:16", 1),
    ("sink>;native>;n>;enabled=0", "no-sink:5", 1),
    (SNMP + ON + "version=3;community=;trap_oid=1.3.x", "sink-refused:7 empty:8 bad-oid:9", 2),
    (WEBHOOK + ON, "sink-refused:5", 2),
    (WEBHOOK + ON + "endpoint_url=https://u:p4ssword@h.example/;request_timeout_ms=49;bearer_token=x y;basic_username=u",
     "secret-in-url:7 short-time:8 bad-token:9 no-password:10 two-authorizations:9 two-authorizations:10", 1),
    (WEBHOOK + ON + "endpoint_url=https://u:p4ssword@h.example:99999/", "bad-url:7", 1),
    (POST + "tls_verify=0;headers=none|Expect: 1|Bearer p4ssword: c|X-A : 1|X-B:\t2",
     "tls-unverified:8" + 3 * " bad-header:9" + " reserved-header:9", 1),
    (PLAIN + "bearer_token=t;retry_count=4294967295", "secret-in-clear:7 secret-in-clear:8 no-try:9", 1),
    (CLOUD + "retry_count=20;cloudevents_source=my plant", "shutdown-delay:9 bad-uri:10", 1),
    (KEPT, "", 0),
]

EXPLANATIONS = {
    r"sink\syslog\udp\any\app_name": r"""QVX\Events\sink\syslog\udp\NAME\app_name
    The APP-NAME of the messages, at most 48 characters.
    Type:       a text
    At most:    48 bytes
    Default:    oxEvent
""",
}


class Test(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.addCleanup(os.chdir, os.getcwd())
        os.chdir(folder.name)

    def write(self, settings, path="f.xml"):
        """A text as `document` takes it or the whole of a <config>; bytes as they are."""
        if isinstance(settings, str):
            text = settings if settings.startswith("<config") else document(settings)
            settings = text.encode(errors="surrogateescape")
        with open(os.open(path, os.O_CREAT | os.O_TRUNC | os.O_WRONLY, 0o600), "wb") as file:
            file.write(settings)

    def run_tool(self, *arguments):
        """Which leaves every file as it is."""
        state = lambda: [(file, file.stat().st_mtime_ns, file.read_bytes()) for file in Path().iterdir()]
        before = state()
        done = subprocess.run([TOOL, *arguments], capture_output=True, text=True, check=False)
        self.assertEqual(state(), before)
        return done

    def initialize(self):
        """The error text; empty: the library starts, which completes the file."""
        text = ctypes.create_string_buffer(4096)
        if LIBRARY.oxEventInitialize(b"f.xml") == 0:
            LIBRARY.oxEventShutdown()
        else:
            LIBRARY.oxEventGetLastError(text, len(text))
        return text.value.decode()

    def findings(self, settings, *options):
        """Of each of these, all in one run."""
        paths = [f"{number}.xml" for number in range(len(settings))]
        for path, text in zip(paths, settings):
            self.write(text, path)
        found = json.loads(self.run_tool("--json", *options, *paths).stdout)
        return [[finding for finding in found if finding["file"] == path] for path in paths]

    def check(self, cases, *options):
        for case, found in zip(cases, self.findings([case.settings for case in cases], *options)):
            with self.subTest(case.settings):
                said = [f"{f['line']}:{f['column']} {f['severity']} {f['text']}" for f in found
                        if f["code"] != "host-lines"]  # Stands for each file that leaves the system log on.
                self.assertEqual(said, case.findings)
                if case.remedy:
                    self.assertEqual(found[0]["remedy"], case.remedy)

    def test_limits_of_values(self):
        rows = [(limit, text) for limit in LIMITS for text in limit.good + limit.bad]
        for (limit, text), found in zip(rows, self.findings([f"{limit.above}{limit.setting}={text}" for limit, text in rows])):
            with self.subTest(limit.setting, text=text):
                said = [finding["text"] for finding in found]
                if text in limit.good:
                    self.assertEqual(said, [])
                else:
                    self.assertIn(limit.finding.format(text, name=text.partition(":")[0]), said)

    def test_what_is_said(self):
        self.check(CASES)

    def test_codes_and_what_the_library_does(self):
        for settings, codes, status in CODES:
            with self.subTest(settings):
                self.write(settings)
                done = self.run_tool("--json", "f.xml")
                found = json.loads(done.stdout)
                self.assertEqual(sorted(f"{f['code']}:{f['line']}" for f in found), sorted(codes.split()))
                self.assertEqual((done.returncode, [f["code"] for f in found if not f["remedy"]]), (status, []))
                told = self.run_tool("f.xml").stdout
                self.assertNotIn("p4ssword", told)
                if status == 2:
                    refusal = self.initialize()
                    self.assertEqual(told.splitlines()[-1], "f.xml: the library " + (
                        "does not start with it: " + refusal if refusal else "starts without the sections that the errors name"))

    def test_completes_as_the_library_does(self):
        for text in (CODES[1][0], KEPT, DEFAULTS, b""):
            self.write(text)
            completed = self.run_tool("--complete", "f.xml").stdout
            self.assertEqual((self.initialize(), completed), ("", Path("f.xml").read_text()))
        self.assertEqual(completed, DEFAULTS.decode())
        self.write("core>;queue_size=0")
        refused = self.run_tool("--complete", "f.xml")
        self.assertEqual((refused.returncode, refused.stdout), (2, ""))

    def test_details(self):
        self.check(DETAILS, "--verbose")

    def test_says_what_the_system_log_does_to_the_hosts_lines_when_asked_for_more(self):
        for settings, told in (("enabled=1", True), ("enabled=0", False)):
            (found,) = self.findings([NATIVE + settings], "--verbose")
            self.assertEqual("host-lines" in [f["code"] for f in found], told)

    def test_every_misspelt_name_is_told_at_its_line(self):
        lines = DEFAULTS.decode().splitlines()
        files = []
        for number, line in enumerate(lines):
            name = re.search('name="([^"]*)"', line)
            if not name or name[1] in ("default", "main"):  # The names of instances are free.
                continue
            word = name[1]
            for slip in (word[1:], word[:-1], word + "x", word[0] + word, word[1] + word[0] + word[2:], word.swapcase(), "-" + word):
                wrong = line.replace(f'"{word}"', f'"{slip}"')
                files.append((number + 1, "\n".join([*lines[:number], wrong, *lines[number + 1:]])))
        for (number, text), found in zip(files, self.findings([text[text.index("<config"):] for _, text in files])):
            with self.subTest(text.splitlines()[number - 1]):
                self.assertIn(number - 1, [finding["line"] for finding in found])  # Without the declaration's line.

    def test_text_and_status_of_several_files(self):
        self.write("core>;queue_sise=1", "warned.xml")
        self.write("core>;queue_size=0;drop_policy= ", "refused.xml")
        self.write("state>;enabled=0", "good.xml")
        done = self.run_tool("refused.xml", "warned.xml", "good.xml")
        self.assertEqual((done.returncode, done.stdout), (2, r"""refused.xml:3:1: error: QVX\Events\core\queue_size: queue_size must be greater than zero
    A number above 0 is needed; the default is 1024.
refused.xml:4:1: error: QVX\Events\core\drop_policy: Invalid drop_policy value for QVX\Events\core\drop_policy:  
    Remove the blanks at its ends, which count.
refused.xml: the library does not start with it: queue_size must be greater than zero
warned.xml:3:1: warning: QVX\Events\core\queue_sise: the library knows no such setting here; did you mean queue_size?
    The settings of this key: enabled, minimum_severity, queue_size, drop_policy.
good.xml: no problems
"""))
        self.assertEqual(self.run_tool("good.xml", "warned.xml").returncode, 1)
        self.assertEqual(self.run_tool("good.xml", "good.xml").returncode, 0)
        self.assertEqual(self.run_tool("--json", "good.xml").stdout, "[]\n")
        found = json.loads(self.run_tool("--json", "--verbose", "good.xml", "good.xml", "warned.xml").stdout)
        self.assertEqual([finding["severity"] for finding in found], ["note"] * 5 + ["warning"])

    def test_files_that_cannot_be_read(self):
        self.write("core>;", "bare.xml")
        os.truncate("bare.xml", (64 << 20) + 1)
        for path, remedy in (("none", "No such file or directory"), (".", "no regular file"), ("bare.xml", "over 64 MiB"),
                             ("/dev/zero", "no regular file"), ("/proc/self/mem", "it cannot be read")):
            with self.subTest(path):
                done = self.run_tool("--json", path)
                found, = json.loads(done.stdout)
                self.assertEqual((done.returncode, found["code"], found["line"], found["column"]), (2, "unreadable", 1, 1))
                self.assertEqual(found["text"], f"Unable to open oxEvent config: {path}")
                self.assertEqual(found["remedy"].partition(". ")[0], remedy)

    def test_position_where_a_file_is_no_settings_file(self):
        for text, position, reason in ((b"<config>\n <a>\n</config>", (3, 3), "Start-end tags mismatch"),
                                       (b"x", (1, 1), "text outside the root element"),
                                       (b"<config/>\n <b/>", (2, 3), "a second root element"),
                                       (b"<config>\0", (1, 9), "a control byte, which XML cannot hold"),
                                       (b"<config>\n&#0;</config>", (2, 1), "a reference to a character that XML cannot hold"),
                                       (b"<config>\n\n<!-- a\n -- b\n--></config>", (4, 2), "a comment with -- inside"),
                                       (b"<config\n a='1\n&#1;'/>", (3, 1), "a reference to a character that XML cannot hold")):
            with self.subTest(text):
                self.write(text)
                found, = json.loads(self.run_tool("--json", "f.xml").stdout)
                self.assertEqual((found["line"], found["column"]), position)
                self.assertEqual((found["text"], found["code"]), (self.initialize(), "not-xml"))
                self.assertEqual(found["remedy"], f"{reason}. Mend the file there.")

    def test_text_that_is_not_utf_8(self):
        self.write(document("core>;queue_sizeY=1;minimum_severity=Y(").encode().replace(b"Y", b"\xe2\x82"))
        found = json.loads(self.run_tool("--json", "f.xml").stdout)
        self.assertEqual([(f["key"][-10:], "\ufffd(" in f["text"]) for f in found],
                         [("eue_size\ufffd\ufffd", False), ("m_severity", True)])

    def test_who_may_read_the_secrets(self):
        self.write(POST + "bearer_token=t;headers=a: b|X-Key: k;basic_username=u;basic_password=p;<;v>;" + ON +
                   "endpoint_url=https://u:p@h/;bearer_token=;headers=a:b;<;<;<;snmp>;trap>;t>;community=cobalt")
        for mode, who in ((0o640, None), (0o604, "read"), (0o602, "change"), (0o606, "change")):
            os.chmod("f.xml", mode)
            found = [f for f in json.loads(self.run_tool("--json", "f.xml").stdout) if f["code"] == "secret-readable"]
            text = f"is a secret in a file that every user of the machine may {who}"
            self.assertEqual([(f["line"], f["text"], f["remedy"]) for f in found],
                             [(line, text, "chmod o-rw, or 0640 with a group of its own.") for line in (8, 9, 11, 15) if who])

    @unittest.skipUnless(os.geteuid() == 0, "only root gives a file to another user")
    def test_a_file_with_secrets_that_another_user_owns(self):
        self.write(POST + "bearer_token=t")
        for owner, user, is_told in ((0, 7777, False), (7777, 7777, False), (1, 0, False), (1, 7777, True)):
            with self.subTest(owner=owner, user=user):
                os.chown("f.xml", owner, -1)
                done = subprocess.run(["setpriv", f"--reuid={user}", "--inh-caps=+dac_override", "--ambient-caps=+dac_override",
                                       TOOL, "--json", "f.xml"], capture_output=True, check=False)
                self.assertEqual([(finding["text"], finding["remedy"]) for finding in json.loads(done.stdout)],
                                 [("is a secret in a file that its owner, who is neither root nor you, may read",
                                   "Give the file to the user that the library runs as: chown.")] if is_told else [])

    def test_command_lines_that_cannot_be_followed(self):
        for arguments, complaint in (
                ([], "no FILE"),
                (["--explain", "core", "f.xml"], "f.xml: --explain takes no FILE"),
                (["--complete", "a", "b"], "b: --complete takes one FILE"),
                (["--complete", "none"], "Unable to open oxEvent config: none"),
                (["--jsn", "a"], "--jsn: no such option; did you mean --json?"),
                (["--explain", "que_size"], "que_size: no such key; did you mean queue_size?"),
                (["--explain", "sink/csv/path/x"], r"sink/csv/path/x: no such key; did you mean sink\csv\path?"),
                (["--explain", "sink/csv/NAME/pth"], r"sink/csv/NAME/pth: no such key; did you mean sink\csv\NAME\path?"),
                (["--explain", "core\\enable"], r"core\enable: no such key; did you mean core\enabled?")):
            with self.subTest(arguments):
                done = self.run_tool(*arguments)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (2, "", f"oxevent-check: {complaint}\n"))

    def test_help_and_version(self):
        usage = self.run_tool("--help")
        self.assertTrue(usage.stdout.startswith("Usage: oxevent-check [OPTION]... FILE...\n"))
        for option in ("complete", "explain KEY", "json", "verbose", "help", "version"):
            self.assertIn(f"\n  --{option} ", usage.stdout)
        self.assertRegex(self.run_tool("--version").stdout, r"^oxevent-check \d+\.\d+\.\d+\n$")

    def test_explanations(self):
        for key, text in EXPLANATIONS.items():
            with self.subTest(key):
                self.assertEqual(self.run_tool("--explain", key).stdout, text)
        for key, count in (("enabled", 9), ("host", 2), ("QVX", 77), ("core", 5), ("sink/csv", 5), ("sink/csv/path", 1),
                           ("sink.csv.mine", 5), ("/core//queue_size", 1), (r"sink\syslog", 7)):
            with self.subTest(key):
                said = self.run_tool("--explain", key).stdout
                self.assertEqual((said.count("QVX\\"), said.count("\n\n")), (count, count - 1))


if __name__ == "__main__":
    unittest.main()
