"""Units on the viewer's axes: a real log's fields carry the units its FMTU
rows give (as pymavlink reads them), in the tree and on each plot's y axis."""
import pytest

from clihelpers import headless_browser
from conftest import DATA_DIR
from viewhelpers import click_field, console_errors, open_viewer, serving

from quillmere_report.log_view import LogView
from quillmere_cli.viewer.server import Viewer

LOG = DATA_DIR / "bruno_2021-12-08_15-42-00.bin"
pytestmark = pytest.mark.skipif(not LOG.exists(), reason="no bruno log")


def pymavlink_unit(type_name, field):
    from pymavlink import DFReader

    reader = DFReader.DFReader_binary(str(LOG))
    reader.recv_match(type=type_name)
    return reader.formats[reader.name_to_id[type_name]].get_unit(field)


@pytest.fixture(scope="module")
def browser():
    driver = headless_browser(local_server=True, script_timeout=60, page_timeout=60)
    yield driver
    driver.quit()


def test_each_plot_names_its_fields_units(browser):
    from selenium.webdriver.common.by import By

    speed, alt = pymavlink_unit("GPS", "Spd"), pymavlink_unit("GPS", "Alt")
    roll = pymavlink_unit("ATT", "Roll")
    assert (speed, alt) == ("m/s", "m") and roll
    viewer = Viewer([LogView(str(LOG), "dataflash")], tiles=None)
    with serving(viewer) as server:
        open_viewer(browser, viewer, server)
        click_field(browser, "GPS.Spd")
        shown = browser.find_element(By.CSS_SELECTOR, '[data-field="GPS.Spd"] .unit').text
        assert shown == f"({speed})"
        click_field(browser, "GPS.Alt")
        browser.find_element(By.ID, "add-plot").click()
        click_field(browser, "ATT.Roll")
        titles = browser.execute_script(
            "return [...document.querySelectorAll('[data-plot] .plot-area')]"
            ".map(p => p.layout.yaxis.title.text)")
        assert titles == [f"{speed} · {alt}", roll]
        assert not console_errors(browser)
