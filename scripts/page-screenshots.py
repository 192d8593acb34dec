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
    # A production line's four slots, each a link of the line's own to a box's port; the fourth
    # loses its box's cable in each of three rounds, then the two boxes that failed are serviced
    # in good slots.
    def line_round(boxes):
        sims, ports = [], []
        for slot, (box_id, options) in enumerate(boxes):
            sim = subprocess.Popen([fleethelp.program("veksim"), "--id", box_id] + options,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            sims.append(sim)
            link = os.path.join(folder, f"linha-5-slot-{slot + 1}")
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(sim.stdout.readline().strip(), link)
            ports += ["-p", link]
        subprocess.run([fleethelp.program("vekctl"), "provision", "--profile", frota, "--record",
                        os.path.join(folder, "linha-5.jsonl"), "--station", "linha-5", "--sync",
                        history.url] + ports, capture_output=True)
        for sim in sims:
            sim.terminate()
            sim.wait()

    good = ["--fw", "2.36"]
    for r in range(3):
        line_round([(f"00A1B2C744C5D6E78899A{r}0{k}", good) for k in range(3)] +
                   [(f"00A1B2C744C5D6E78899B00{min(r, 1)}", ["--hang-up-at", "5"])])
    line_round([("00A1B2C744C5D6E78899B000", good), ("00A1B2C744C5D6E78899B001", good)])
    driver = fleethelp.chromium(width=1280, height=900)
    try:
        for name, path in (("fleet-overview", "/"), ("fleet-boxes", "/caixas?q=b2c3"),
                           ("fleet-box", "/caixa?id=00A1B2C3-44C5D6E7-88990000"),
                           ("fleet-stations", "/estacoes"), ("fleet-drift", "/desvios"),
                           ("fleet-production", "/producao?station=linha-5")):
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
