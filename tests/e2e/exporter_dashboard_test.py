"""The Grafana dashboard that ships with gputrace-exporter, asked of a real
Prometheus as Grafana would ask it.

The exporter runs on the simulated display library and serves HTTP on
127.0.0.1; a Prometheus of the test's own, with its own storage, scrapes it
every second. Once it has scraped a few times, every query of every panel
of packaging/grafana/gputrace-dashboard.json is run with the dashboard's
variables at "All" (a range query for a graph, an instant one for a target
marked instant) and must return data, with every label that its legend
names; the instance variable's query must list the exporter.

Settings come from the environment (CTest sets them):
  GPUTRACE_E2E_EXE        the gputrace-exporter executable
  GPUTRACE_E2E_LIBRARIES  the folder holding the simulated library builds
                          (default/ is used)
Prometheus is the system's (Debian: prometheus, which the test command
installs).
"""

import contextlib
import json
import os
import re
import tempfile
import time
import unittest
import urllib.parse
import urllib.request
from pathlib import Path

import failure_report
from exporter_test import free_port, prometheus, started

SOURCE = Path(__file__).resolve().parents[2]
DASHBOARD = SOURCE / "packaging/grafana/gputrace-dashboard.json"
EXE = Path(os.environ.get("GPUTRACE_E2E_EXE", "gputrace-exporter"))
LIBRARIES = Path(os.environ.get("GPUTRACE_E2E_LIBRARIES", "simulated"))
# The data source every panel and query names: the one chosen in the
# dashboard's datasource variable.
DATASOURCE_UID = "${datasource}"


# One GPU listed once per output (one UDID, two positions) and two adapters
# without a UDID, whose series carry their position: every join of the
# readings with the adapters' info has to take each of them once.
SCENARIO = """count = 4
adapter.0.udid = GPU-A
adapter.1.udid = GPU-A
adapter.1.name = Simulated Graphics SX-480
adapter.2.udid =
adapter.2.name = Board C
adapter.3.udid =
adapter.3.name = Board D
"""


def api(base: str, path: str, **parameters) -> list:
    url = f"{base}/api/v1/{path}?" + urllib.parse.urlencode(parameters)
    with urllib.request.urlopen(url, timeout=10) as answer:
        body = json.load(answer)
    if body["status"] != "success":
        raise AssertionError(f"{path} {parameters}: {body}")
    return body["data"]["result"]


def wait_for_scrapes(base: str, job: str, count: int, timeout: float = 90) -> None:
    """Waits until Prometheus has scraped `job` successfully `count` times:
    it takes a few seconds to start and to scrape."""
    expression = f'sum_over_time(up{{job="{job}"}}[1m]) >= {count}'
    last = None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if api(base, "query", query=expression):
                return
            last = api(base, "query", query=f'up{{job="{job}"}}')
        except OSError as error:  # not listening yet
            last = error
        time.sleep(0.5)
    raise AssertionError(f"Prometheus did not scrape {job} {count} times in {timeout} s; last: {last!r}")


def with_variables(expression: str, dashboard: dict) -> str:
    """The expression as Grafana sends it with every variable at "All"."""
    for variable in dashboard["templating"]["list"]:
        if variable["type"] == "query":
            expression = expression.replace(f"${variable['name']}", variable["allValue"])
    return expression


class Dashboard(unittest.TestCase):
    base = ""
    target = ""

    @classmethod
    def setUpClass(cls):
        cls.dashboard = json.loads(DASHBOARD.read_text())
        stack = contextlib.ExitStack()
        cls.addClassCleanup(stack.close)
        folder = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="gputrace-dashboard-")))

        exporter_port = free_port()
        cls.target = f"127.0.0.1:{exporter_port}"
        (folder / "scenario.txt").write_text(SCENARIO)
        environment = dict(os.environ, LD_LIBRARY_PATH=str(LIBRARIES / "default"),
                           GPUTRACE_SIM_SCENARIO=str(folder / "scenario.txt"))
        environment.pop("GPUTRACE_SIM_JOURNAL", None)
        stack.enter_context(started([str(EXE), f"--web.listen-address={cls.target}"],
                                    folder / "exporter.log", environment))

        cls.base = stack.enter_context(prometheus(folder, cls.target))
        wait_for_scrapes(cls.base, "gputrace", 3)

    def test_every_panel_query_returns_data_with_the_labels_of_its_legend(self):
        panels = self.dashboard["panels"]
        self.assertTrue(panels)
        end = time.time()
        for panel in panels:
            self.assertTrue(panel.get("targets"), f"panel '{panel['title']}' has no query")
            for target in panel["targets"]:
                with self.subTest(panel=panel["title"], query=target["refId"]):
                    expression = with_variables(target["expr"], self.dashboard)
                    self.assertNotIn("$", expression, "a variable the dashboard does not define")
                    if target.get("instant"):
                        result = api(self.base, "query", query=expression)
                    else:
                        result = api(self.base, "query_range", query=expression,
                                     start=end - 60, end=end, step=1)
                    self.assertTrue(result, f"no data for {expression}")
                    for label in re.findall(r"\{\{\s*(\w+)\s*\}\}", target.get("legendFormat", "")):
                        for series in result:
                            self.assertIn(label, series["metric"], "a label the legend names")
                    self.assertEveryReadingIsNamed(expression, result)

    def assertEveryReadingIsNamed(self, expression: str, result: list) -> None:
        """A query that names the readings from the adapters' info gives each
        reading series once, each with a name."""
        if "group_left" not in expression:
            return
        readings = re.match(r"(gputrace_adapter_\w+)", expression).group(1)
        bare = api(self.base, "query", query=readings)
        self.assertEqual(len({json.dumps(series["metric"], sort_keys=True) for series in result}), len(bare))
        for series in result:
            self.assertTrue(series["metric"].get("name"), series["metric"])

    def test_the_instance_variable_lists_the_scraped_exporter(self):
        variables = [v for v in self.dashboard["templating"]["list"] if v["type"] == "query"]
        self.assertTrue(variables)
        for variable in variables:
            with self.subTest(variable=variable["name"]):
                match = re.fullmatch(r"label_values\((\w+), *(\w+)\)", variable["query"]["query"])
                self.assertIsNotNone(match, variable["query"])
                metric, label = match.groups()
                values = [series["metric"].get(label)
                          for series in api(self.base, "query", query=f"group by ({label}) ({metric})")]
                self.assertIn(self.target, values)

    def test_every_panel_asks_the_data_source_chosen_in_its_variable(self):
        variables = {v["name"]: v for v in self.dashboard["templating"]["list"]}
        self.assertEqual((variables["datasource"]["type"], variables["datasource"]["query"]),
                         ("datasource", "prometheus"))
        for panel in self.dashboard["panels"]:
            with self.subTest(panel=panel["title"]):
                for where in [panel] + panel["targets"]:
                    self.assertEqual(where["datasource"], {"type": "prometheus", "uid": DATASOURCE_UID})


if __name__ == "__main__":
    failure_report.main()
