"""A configuration that cannot be honoured as written is refused whole, by
every way a configuration comes in: start-up stops, the load page loads
nothing, and a slave keeps its own configuration and file when its master
sends it. The message names the file (or the master), the line, the section
and the element: a misspelt element would otherwise be dropped without a
word, and the default it leaves may open the proxy (an empty address list
matches every client, an unknown order acts as allow-by-default)."""
import html
import os
import re

import pytest

from conftest import CONFIG, Daemon, free_port, read_text, wait_for
from test_interface_config_cache import page
from test_sync import Master, count

BASE = read_text(CONFIG)

URL_FILTERING = "<url-filtering>\n    <enabled>true</enabled>\n    <order>allow-by-default</order>"
# A URL filter that refuses everything but one path, misspelt as "paht".
PATH_RULE = ("<url-filtering>\n    <enabled>true</enabled>\n    <order>deny-by-default</order>"
             "\n    <allow><enabled>true</enabled><comment>one path</comment><groups></groups>"
             "<profiles></profiles><host></host>\n<paht>/open/</paht><addresses></addresses>"
             "<template></template></allow>")
ACCESS_ELEMENTS = ("enabled, comment, log, ldap-names, interfaces, addresses, authenticate, "
                   "user, password, access, bypass, interface-user, interface-password, "
                   "profiles")
GENERAL_ELEMENTS = ("hostname, tempdir, linelength, poolsize, pooltimeout, maxheadersize, "
                    "general")
CACHE_ELEMENTS = ("enabled, serve_violations, memory_size, memory_free_extra, min_size, "
                  "max_size, prefetch_window, icp_port, icp_timeout, store_policy, "
                  "journal_threshold, clean_interval, store, refresh")

# id, text of the shipped configuration, what replaces it, the text at the
# line named, the message (the place follows it).
CASES = [
    ("misspelt-addresses", "<addresses>127.0.0.0-127.255.255.255</addresses>",
     "<adresses>127.0.0.5</adresses>", "<adresses>",
     "flawed XML file, section access, element allow: unknown element adresses; the "
     "elements of allow are " + ACCESS_ELEMENTS),
    ("misspelt-order", URL_FILTERING, URL_FILTERING.replace("allow-by-default", "deny-by-defualt"),
     "deny-by-defualt",
     "flawed XML file, section url-filtering: order must be a string among these "
     "values : allow-by-default,deny-by-default, but it is given value deny-by-defualt"),
    ("misspelt-path", URL_FILTERING, PATH_RULE, "<paht>",
     "flawed XML file, section url-filtering, element allow: unknown element paht; the "
     "elements of allow are enabled, comment, groups, profiles, host, path, addresses, "
     "template"),
    ("misspelt-pooltimeout", "<pooltimeout>60</pooltimeout>", "<pooltimout>60</pooltimout>",
     "<pooltimout>",
     "flawed XML file, section general: unknown element pooltimout; the elements of the "
     "section are " + GENERAL_ELEMENTS),
    ("misspelt-memory-size", "<memory_size>64M</memory_size>", "<memory-size>64M</memory-size>",
     "<memory-size>",
     "flawed XML file, section cache: unknown element memory-size; the elements of the "
     "section are " + CACHE_ELEMENTS),
    ("misspelt-access-right", "<access>interface,proxy,connect</access>",
     "<access>interface,proxy,conect</access>", "conect",
     "flawed XML file, section access, element allow: access must be a list of strings among "
     "these values : interface,proxy,transparent,host-header,connect,bypass,url-commands, but "
     "it is given value interface,proxy,conect"),
    ("malformed-size", "<memory_size>64M</memory_size>", "<memory_size>64X</memory_size>",
     "64X",
     "flawed XML file, section cache: memory_size must be a file size (for example "
     "120, 10K, 1M), but it is given value 64X"),
    ("port-above-65535", "<port>8080</port>", "<port>70000</port>", "70000",
     "flawed XML file, section network, element listen: port must be -1 (no port) or a port "
     "from 1 to 65535, but it is given value 70000"),
    ("negative-poolsize", "<poolsize>20</poolsize>", "<poolsize>-1</poolsize>", "-1<",
     "flawed XML file, section general: poolsize must be an integer from 0 up, but "
     "it is given value -1"),
    # A time-out of 0 or less would hold a stalled client or server for
    # ever (or give it no time at all); a negative wait, size or count
    # means nothing to honour.
    ("negative-timeout", "<timeout>60</timeout>", "<timeout>-1</timeout>", "<timeout>-1",
     "flawed XML file, section general, element general: timeout must be an integer from 1 "
     "up, but it is given value -1"),
    ("zero-keepalivetimeout", "<keepalivetimeout>30</keepalivetimeout>",
     "<keepalivetimeout>0</keepalivetimeout>", "<keepalivetimeout>0",
     "flawed XML file, section general, element general: keepalivetimeout must be an integer "
     "from 1 up, but it is given value 0"),
    ("negative-connecttimeout", "<connecttimeout>60</connecttimeout>",
     "<connecttimeout>-5</connecttimeout>", "<connecttimeout>-5",
     "flawed XML file, section general, element general: connecttimeout must be an integer "
     "from 1 up, but it is given value -5"),
    ("negative-bufferwait", "<bufferwait>60</bufferwait>", "<bufferwait>-1</bufferwait>",
     "<bufferwait>-1",
     "flawed XML file, section general, element general: bufferwait must be an integer from "
     "0 up, but it is given value -1"),
    ("zero-ftp-timeout", "</kestrivan>", "<ftp><timeout>0</timeout></ftp>\n</kestrivan>",
     "<ftp>",
     "flawed XML file, section ftp: timeout must be an integer from 1 up, but it is given "
     "value 0"),
    ("negative-icp-timeout", "<icp_timeout>500</icp_timeout>", "<icp_timeout>-1</icp_timeout>",
     "<icp_timeout>-1",
     "flawed XML file, section cache: icp_timeout must be an integer from 0 up, but it is "
     "given value -1"),
    ("negative-queuesize", "<queuesize>1000</queuesize>", "<queuesize>-1</queuesize>",
     "<queuesize>-1",
     "flawed XML file, section prefetch: queuesize must be an integer from 0 up, but it is "
     "given value -1"),
    # A header limit below the longest request line, or above what one
    # client may make the proxy hold.
    ("header-size-below-16K", "<maxheadersize>64K</maxheadersize>",
     "<maxheadersize>16383</maxheadersize>", "16383",
     "flawed XML file, section general: maxheadersize must be a size from 16K to 1M, "
     "but it is given value 16383"),
    ("header-size-above-1M", "<maxheadersize>64K</maxheadersize>",
     "<maxheadersize>1025K</maxheadersize>", "1025K",
     "flawed XML file, section general: maxheadersize must be a size from 16K to 1M, "
     "but it is given value 1025K"),
    # Attributes: only an optional field's "active" means anything; any
    # other would be dropped, and the field or entry taken as switched on.
    ("misspelt-active", "<cache>", "<limits><enabled>true</enabled><rules>"
     "<enabled>true</enabled><comment>nights</comment><groups></groups><profiles></profiles>"
     "<block>true</block><template></template><hours actve=\"false\">0,0</hours>"
     "<download_limit>0</download_limit><upload_limit>0</upload_limit>"
     "<request_limit>0</request_limit><rate>0</rate><time_mode>span</time_mode>"
     "<options></options></rules></limits>\n  <cache>", "<hours ",
     "flawed XML file, section limits, element rules: hours has an attribute actve; a field "
     "takes only the attribute active, and only a field that may be switched off"),
    ("active-on-a-field-never-off", "<enabled>true</enabled>\n      <comment>Local clients",
     "<enabled active=\"false\">true</enabled>\n      <comment>Local clients", "<enabled ",
     "flawed XML file, section access, element allow: enabled has an attribute active; a field "
     "takes only the attribute active, and only a field that may be switched off"),
    ("attribute-on-an-entry", "<allow>", "<allow enabled=\"false\">", "<allow ",
     "flawed XML file, section access, element allow: the entry has an attribute enabled; an "
     "entry takes no attribute"),
    ("attribute-on-a-section", "<url-filtering>", "<url-filtering enabled=\"false\">",
     "<url-filtering ",
     "flawed XML file, section url-filtering: the section has an attribute enabled; a section "
     "takes no attribute"),
    ("section-of-no-plug-in", "</kestrivan>",
     "<quorvelin><enabled>true</enabled></quorvelin>\n</kestrivan>", "<quorvelin>",
     "unknown section quorvelin; no section of that name is defined here (the section of a "
     "plug-in needs the plug-in loaded)"),
]


def flawed(case):
    """The bad document (which also changes the host name, so that a load in
    part would show) and the line of its fault."""
    _, old, new, marker, _ = case
    assert BASE.count(old) == 1, old
    text = BASE.replace(old, new)
    text = text.replace("<hostname>localhost</hostname>", "<hostname>changed.example</hostname>")
    return text, 1 + text[:text.index(marker)].count("\n")


def expected_line(case, origin, line):
    message = case[4]
    if message.startswith("unknown section"):
        return "error: configuration %s, line %d: %s\n" % (origin, line, message)
    return "error: %s (in %s, line %d)\n" % (message, origin, line)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def running_hostname(daemon):
    _, _, body = page(daemon, "/xml")
    return re.search(r"<hostname>([^<]*)</hostname>", body).group(1)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_start_up_refuses_it(daemon_factory, workdir, case):
    text, line = flawed(case)
    config = write(os.path.join(workdir, "flawed.xml"), text)
    d = daemon_factory(config=config)
    d.start(ready_line=None)
    assert d.wait() == 1
    log = d.log()
    assert expected_line(case, "file " + config, line) in log, log
    assert expected_line(case, "file " + config, line)[len("error: "):] in \
        read_text(d.stdout_path)
    assert "advice: ASSERTION: src/section:402 in function error_log\n" in log
    assert "proxy hostname:" not in log


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_the_load_page_loads_nothing_of_it(daemon_factory, workdir, case):
    folder = os.path.join(workdir, "etc")
    os.makedirs(folder)
    config = write(os.path.join(folder, "kestrivan.xml"), BASE)
    d = daemon_factory(config=config).start().wait_listening()
    token = re.search(r'name="token" value="([0-9a-f]{64})"', page(d, "/load")[2]).group(1)
    text, line = flawed(case)
    bad = write(os.path.join(folder, "flawed.xml"), text)
    body = html.unescape(page(d, "/load", {"filename": bad, "overwrite": "yes",
                                           "token": token})[2])
    assert "Load failed" in body and "File loaded" not in body
    assert "Nothing was loaded: every section keeps its previous values." in body
    assert expected_line(case, "file " + bad, line)[len("error: "):-1] in body, body
    assert expected_line(case, "file " + bad, line) in d.log()
    assert running_hostname(d) == "localhost"
    assert read_text(config) == BASE
    assert d.running()


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_a_slave_refuses_it_from_its_master(daemon_factory, workdir, case):
    master = Master()
    try:
        master.body, line = flawed(case)
        config = write(os.path.join(workdir, "slave.xml"), BASE)
        d = daemon_factory(config=config,
                           extra_args=["-M", "127.0.0.1:%d" % master.port, "-I", "1"]).start()
        refused = ("error: sync: nothing of the master's document was applied; every section "
                   "keeps its values\n")
        assert wait_for(lambda: count(d.log(), refused) >= 2), d.log()
        origin = "document of master 127.0.0.1:%d" % master.port
        assert expected_line(case, origin, line) in d.log()
        assert "synchronized local configuration file" not in d.log()
        assert read_text(config) == BASE  # byte for byte
        assert running_hostname(d) == "localhost"
        assert d.running()
    finally:
        master.stop()


LISTENER_CASES = [
    # id, the slave's arguments besides -M, whether it has -L, taken
    ("no-listener-of-its-own", [], False, False),
    ("its-own-l-listener", [], True, True),
    ("network-kept-out", ["-E", "network"], False, True),
]


@pytest.mark.parametrize("name,extra,listen,taken", LISTENER_CASES,
                         ids=[c[0] for c in LISTENER_CASES])
def test_a_master_document_without_listeners(workdir, name, extra, listen, taken):
    """The master's listeners are all switched off (a master run with -L, as
    the tests run it): a slave whose only listener comes from its file would
    not start again from the file that document makes."""
    master = Master()  # CONFIG: every listener off
    master.body = master.body.replace("<poolsize>20</poolsize>", "<poolsize>21</poolsize>")
    port = free_port()
    own = re.sub(r"(<listen>\s*<enabled>)false(</enabled>)", r"\1true\2", BASE).replace(
        "<port>8080</port>", "<port>%d</port>" % port)
    config = write(os.path.join(workdir, "slave.xml"), own)
    d = Daemon(workdir, config=config, listen=listen,
               extra_args=["-M", "127.0.0.1:%d" % master.port, "-I", "1"] + extra)
    try:
        d.start()
        # The first pass runs before the listeners open: a document taken
        # then leaves the file's listener off, and -L is the one there is.
        opened = d.port if listen else port
        assert wait_for(lambda: "listening on 127.0.0.1:%d" % opened in d.log()), d.log()
        if taken:
            assert wait_for(lambda: "<poolsize>21</poolsize>" in read_text(config)), d.log()
            assert "switches every listener off" not in d.log()
        else:
            line = ("error: sync: the master's document switches every listener off, and this "
                    "instance has no listener of its own (-L): it could not start again from "
                    "it; this instance keeps its own (-E network keeps the network section out "
                    "of synchronisation)\n")
            assert wait_for(lambda: count(d.log(), line) >= 2), d.log()
            assert read_text(config) == own
            assert "synchronized local configuration file" not in d.log()
        assert d.running()
    finally:
        d.stop()
        master.stop()
