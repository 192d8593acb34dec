"""The README's pictures of the fleet pages: a history filled by simulated stations, each page
shot whole in headless Chromium into docs/, and a visit's certificate as its page and as the PDF
vekhistory makes of it (a page rendered by pdftoppm).
    VEKHISTORY=... VEKCTL=... VEKSIM=... /usr/bin/python3 scripts/page-screenshots.py"""
import os
import subprocess
import sys
from urllib.parse import parse_qs, urlparse

from selenium.webdriver.common.by import By

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(root, "tests", "history", "browser"))
import fleethelp  # noqa: E402

# The technician the stations' visits name.
os.environ["USER"] = "ana.souza"
# The reader's zone, which the pages and the certificate show beside UTC.
os.environ["TZ"] = "America/Sao_Paulo"

with fleethelp.temporary_folder() as folder:
    history = fleethelp.History(os.path.join(folder, "history.db"))
    frota = fleethelp.profile_file(folder, "frota", 110)
    locadora = fleethelp.profile_file(folder, "locadora", 90)
    stations = [("bancada-1", frota, 30, "00A1B2C344C5D6E788990000", ["--fw", "2.36"]),
                ("bancada-2", locadora, 30, "00A1B2C444C5D6E788990000", ["--fw", "2.36"]),
                ("linha-3", frota, 20, "00A1B2C544C5D6E788990000", ["--vary"]),
                ("oficina-sp", locadora, 25, "00A1B2C644C5D6E788990000",
                 ["--fw", "2.36", "--lose", "0.02", "--seed", "7"])]
    fleethelp.run_stations(folder, history.url, stations)
    # The first box of bancada-1 comes back twice, the second time from another bench.
    fleethelp.run_stations(folder, history.url,
                           [("bancada-1-volta", frota, 1, stations[0][3], ["--fw", "2.36"]),
                            ("bancada-2-volta", locadora, 1, stations[0][3], ["--fw", "2.36"])])
    # A manager gives linha-3's first boxes a profile with a lower speed limit; no station has
    # brought them there yet.
    db = os.path.join(folder, "history.db")
    urbano = fleethelp.profile_file(folder, "urbano", 80)
    subprocess.run([fleethelp.program("vekhistory"), "profile", "add", "urbano", urbano, "--db", db,
                    "--by", "carla.gerente"], check=True, capture_output=True)
    boxes = ",".join(f"00A1B2C5-44C5D6E7-889900{n:02X}" for n in range(4))
    subprocess.run([fleethelp.program("vekhistory"), "assign", "--profile", "urbano", "--boxes",
                    boxes, "--db", db, "--by", "carla.gerente"], check=True, capture_output=True)
    driver = fleethelp.chromium(width=1280, height=900)
    try:
        for name, path in (("fleet-overview", "/"), ("fleet-boxes", "/caixas?q=b2c3"),
                           ("fleet-box", "/caixa?id=00A1B2C3-44C5D6E7-88990000"),
                           ("fleet-stations", "/estacoes"), ("fleet-drift", "/desvios"),
                           ("fleet-production", "/producao")):
            driver.get(history.url + path)
            height = driver.execute_script("return document.documentElement.scrollHeight")
            driver.set_window_size(1280, min(height + 120, 4000))
            out = os.path.join(root, "docs", name + ".png")
            driver.save_screenshot(out)
            driver.set_window_size(1280, 900)
            print("Wrote", os.path.normpath(out))
        driver.get(history.url + "/caixa?id=00A1B2C3-44C5D6E7-88990000")
        link = driver.find_element(By.CSS_SELECTOR, "#visits a.certificate")
        visit = parse_qs(urlparse(link.get_attribute("href")).query)["id"][0]
        link.click()
        driver.set_window_size(1100, 900)
        height = driver.execute_script("return document.documentElement.scrollHeight")
        driver.set_window_size(1100, height + 140)
        out = os.path.join(root, "docs", "certificate-page.png")
        driver.save_screenshot(out)
        print("Wrote", os.path.normpath(out))
        pdf = os.path.join(folder, "certificado.pdf")
        subprocess.run([fleethelp.program("vekhistory"), "certificate", visit, "--db", db, "-o",
                        pdf], check=True, capture_output=True)
        out = os.path.join(root, "docs", "certificate-pdf")
        subprocess.run(["pdftoppm", "-png", "-r", "90", "-singlefile", pdf, out], check=True)
        print("Wrote", os.path.normpath(out + ".png"))
    finally:
        driver.quit()
        history.stop()
