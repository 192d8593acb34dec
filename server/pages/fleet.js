// Shows each UTC time of the page also in the reader's own time; without this script the page
// still reads, in UTC.
"use strict";
document.addEventListener("DOMContentLoaded", () => {
    const local = new Intl.DateTimeFormat("pt-BR", { dateStyle: "short", timeStyle: "medium" });
    for (const element of document.querySelectorAll("time[datetime]")) {
        const time = new Date(element.getAttribute("datetime"));
        if (Number.isNaN(time.getTime()))
            continue;
        const utc = element.textContent;
        element.textContent = local.format(time).replace(",", "");
        const beside = document.createElement("span");
        beside.className = "utc";
        beside.textContent = " (" + utc + ")";
        element.after(beside);
    }
    // A spreadsheet's export tells its times in the reader's zone.
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    for (const link of document.querySelectorAll("a[data-zone]")) {
        if (zone)
            link.href += "&tz=" + encodeURIComponent(zone);
    }
    // A certificate's print button: only where a script can print.
    for (const button of document.querySelectorAll("button.print")) {
        button.hidden = false;
        button.addEventListener("click", () => window.print());
    }
});
