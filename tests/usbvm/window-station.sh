# The window with the station's settings, against /dev/ttyACM0 and a history that is away: the
# visit is serviced as without them, the log tells the box's past as the station knows it, and
# the visit's line (from the window, with the operator and what the box held after) is in the
# journal once the window closes.
export QT_QPA_PLATFORM=offscreen USBVM_PORT=$ACM USBVM_UDC=$G/UDC XDG_CONFIG_HOME=/tmp/station-config
window_tests=$B/tests/usbvm/usbvm_window_tests
vekctl station setup --record /tmp/bancada.jsonl --sync http://127.0.0.1:9 --station vm-bancada \
    --operator ana.souza >/tmp/setup.out 2>&1 || fail "vekctl station setup: exit $? ($(cat /tmp/setup.out))"
start_box --fw 2.30
t=$(now)
$window_tests --gtest_filter='*IdentifiesUploadsAndReads' >/tmp/window.out 2>&1 ||
    fail "the window's visit failed with the settings on: $(tail -c 600 /tmp/window.out)"
figure "window with the station's settings: identification, upload and read: $(since $t) s"
grep "log:" /tmp/window.out
grep -q "log: Histórico fora do alcance e nada registrado deste Vek nesta estação." /tmp/window.out ||
    fail "the log does not tell the box's past"
[ -s /tmp/bancada.jsonl ] || fail "the window wrote no journal line"
line=$(tail -1 /tmp/bancada.jsonl)
for field in '"tool":"vektool"' '"operator":"ana.souza"' '"station":"vm-bancada"' \
    '"firmware_after":"3.0.2.36"' '"config_after":{' '"result":"serviced"'; do
    case $line in *"$field"*) ;; *) fail "the window's line lacks $field: $line" ;; esac
done
result pass "the window's visit recorded with its operator and configuration, the history away"
