// What GNOME Shell shows, asked through its own D-Bus API, which answers only callers it trusts,
// by the well-known names they own: this script owns them on the test's private session bus.
//   gjs gnome_shell_eyes.js windows          the shell's windows, as JSON
//   gjs gnome_shell_eyes.js shot PATH        a screenshot of the whole screen, as PNG
//   gjs gnome_shell_eyes.js changed A B      the box around the pixels where PNGs A and B differ
const {Gio, GLib, GdkPixbuf} = imports.gi;

const bus = Gio.DBus.session;

function call(service, path, iface, method, args) {
    return bus.call_sync(service, path, iface, method, args, null, 0, -1, null).deepUnpack();
}

function own(name) {
    call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',
        new GLib.Variant('(su)', [name, 4]));
}

const [command, ...rest] = ARGV;
if (command === 'windows') {
    own('org.freedesktop.impl.portal.desktop.gnome');
    const [windows] = call('org.gnome.Shell', '/org/gnome/Shell/Introspect',
        'org.gnome.Shell.Introspect', 'GetWindows', null);
    const out = Object.values(windows).map(w => Object.fromEntries(
        Object.entries(w).map(([k, v]) => [k, v.deepUnpack()])));
    print(JSON.stringify(out));
} else if (command === 'shot') {
    own('org.gnome.Screenshot');
    const [ok] = call('org.gnome.Shell.Screenshot', '/org/gnome/Shell/Screenshot',
        'org.gnome.Shell.Screenshot', 'Screenshot', new GLib.Variant('(bbs)', [false, false, rest[0]]));
    if (!ok)
        throw new Error('no screenshot');
} else if (command === 'changed') {
    const [a, b] = rest.map(path => GdkPixbuf.Pixbuf.new_from_file(path));
    const [pa, pb] = [a.get_pixels(), b.get_pixels()];
    const stride = a.get_rowstride(), channels = a.get_n_channels();
    let box = null, count = 0;
    for (let y = 0; y < a.get_height(); y++) {
        for (let x = 0; x < a.get_width(); x++) {
            const at = y * stride + x * channels;
            if (pa[at] !== pb[at] || pa[at + 1] !== pb[at + 1] || pa[at + 2] !== pb[at + 2]) {
                count++;
                box = box ? [Math.min(box[0], x), Math.min(box[1], y), Math.max(box[2], x),
                    Math.max(box[3], y)] : [x, y, x, y];
            }
        }
    }
    print(JSON.stringify({count, box}));
}
