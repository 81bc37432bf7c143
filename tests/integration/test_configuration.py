"""Start-up with the shipped configuration files, and what a bad file does."""
import os
import re

from conftest import CONFIG, SECTIONS, read_text

SECTION_NAMES = [
    "access", "url-filtering", "prefetch", "cache", "general", "dnsbl", "network",
    "header-filtering", "templates", "cookies-filtering", "ldap", "rewrite", "icap", "fprot",
    "kaspersky", "sophie", "vantori", "external", "ftp", "profiles", "mime-filtering",
    "redirect", "keywords-filtering", "forward", "limits", "clamav", "urlblacklist",
]


def write(workdir, name, text):
    path = os.path.join(workdir, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def failed_start_log(daemon):
    """Starts a daemon that must stop with status 1; returns its error log."""
    daemon.start(ready_line=None)
    assert daemon.wait() == 1
    return daemon.log()


def test_every_section_reads_the_shipped_definitions(daemon_factory):
    d = daemon_factory(extra_args=["-d", str(0x0FFFFFFF)])  # debug lines on
    d.start()
    log = d.log()
    validated = re.findall(r"debug: Validating Section: (\S+)$", log, re.M)
    assert validated == SECTION_NAMES
    assert " error: " not in log


def test_a_flawed_value_stops_startup_naming_section_field_and_value(daemon_factory, workdir):
    config = write(workdir, "flawed.xml",
                   read_text(CONFIG).replace("<timeout>60</timeout>", "<timeout>soon</timeout>"))
    log = failed_start_log(daemon_factory(config=config))
    text = read_text(config)
    line = 1 + text[:text.index("<timeout>soon")].count("\n")
    assert ("error: flawed XML file, section general, element general: timeout must be "
            "an integer from 1 up, but it is given value soon (in file %s, line %d)\n" % (config, line)) \
        in log
    assert "advice: ASSERTION: src/section:402 in function error_log\n" in log
    assert "proxy hostname:" not in log


def test_a_truncated_configuration_stops_startup(daemon_factory, workdir):
    text = read_text(CONFIG)
    config = write(workdir, "truncated.xml", text[:text.index("</access>")])
    log = failed_start_log(daemon_factory(config=config))
    assert "error: configuration file %s cannot be loaded: " % config in log
    assert "advice: ASSERTION: src/main:1184 in function config_load\n" in log


def test_an_unknown_section_stops_startup(daemon_factory, workdir):
    text = read_text(CONFIG).replace("</kestrivan>", "<bogus><x>1</x></bogus>\n</kestrivan>")
    config = write(workdir, "extra.xml", text)
    log = failed_start_log(daemon_factory(config=config))
    assert ("error: configuration file %s, line %d: unknown section bogus; no section of "
            "that name is defined here (the section of a plug-in needs the plug-in loaded)\n"
            % (config, text.count("\n") - 1)) in log
    assert "proxy hostname:" not in log


def test_a_section_written_twice_stops_startup(daemon_factory, workdir):
    # Every section reads its first element: the second one's settings
    # would be lost.
    text = read_text(CONFIG)
    second = "<general><hostname>second.example</hostname></general>"
    text = text.replace("</kestrivan>", second + "\n</kestrivan>")
    lines = text.split("\n")
    first_line = 1 + next(i for i, line in enumerate(lines) if line.strip() == "<general>")
    config = write(workdir, "twice.xml", text)
    log = failed_start_log(daemon_factory(config=config))
    assert ("error: configuration file %s: section general is written 2 times (lines %d, %d); "
            "a section is written once\n" % (config, first_line, 1 + lines.index(second))) in log
    assert "proxy hostname:" not in log


def test_a_definition_file_without_a_section_stops_startup(daemon_factory, workdir):
    text = read_text(SECTIONS)
    start, end = text.index("  <ldap>"), text.index("</ldap>") + len("</ldap>")
    sections = write(workdir, "sections.xml", text[:start] + text[end:])
    log = failed_start_log(daemon_factory(sections=sections))
    assert ("error: section-definition file, section ldap: the file has no element for "
            "this section\n") in log
    assert "advice: ASSERTION: src/section:987 in function Section\n" in log
