// The settings page: draws every section and row from window.DYNAMIC_SETTINGS
// and talks to its host through the "settings" message handler. Texts from
// the schema and from replies are only ever set as textContent.
(function () {
    'use strict';

    var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.settings;
    function post(body) { if (handler) handler.postMessage(body); }

    var statusBox = document.getElementById('status');
    function announce(text) { statusBox.textContent = text; }

    // Receivers of the host's answers by the key the page sent.
    var valueReceivers = {};
    var hotkeyReceivers = {};
    var unusableReceivers = {};
    var refusedReceivers = {};
    var endedReceivers = {};
    var fileReceivers = {};
    function listen(table, key, receiver) { (table[key] = table[key] || []).push(receiver); }
    function deliver(table, key, value) {
        var list = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : null;
        if (!list) return;
        for (var i = 0; i < list.length; i++) list[i](value);
    }
    // Values asked for and not yet answered; the page is marked shown once
    // every row has its value.
    var unanswered = 0;
    window.settingValueReceived = function (key, value) {
        deliver(valueReceivers, key, value);
        if (unanswered > 0 && --unanswered === 0) document.documentElement.setAttribute('data-values-shown', 'true');
    };
    // The host's word on a change: in force, or not kept (the row has been
    // shown what is in force again just before).
    var savedLabels = {};
    window.settingSaved = function (key, saved) {
        if (!Object.prototype.hasOwnProperty.call(savedLabels, key)) return;
        var label = savedLabels[key];
        announce(saved === true ? 'Saved ' + label + '.' : label + ' was not saved.');
    };
    window.hotkeyRecorded = function (key, text) { deliver(hotkeyReceivers, key, text); };
    window.hotkeyUnusable = function (key, name) { deliver(unusableReceivers, key, name); };
    window.hotkeyRefused = function (key, message) { deliver(refusedReceivers, key, message); };
    window.hotkeyRecordingEnded = function (key) { deliver(endedReceivers, key, null); };
    window.fileSelected = function (key, path) { deliver(fileReceivers, key, path); };

    function text(value, fallback) { return typeof value === 'string' ? value : fallback; }
    function iconUrl(icon) {
        if (typeof icon !== 'string') return null;
        if (/^\s*<svg[\s>]/i.test(icon)) return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(icon);
        if (/^data:image\/[a-z0-9.+-]+[;,]/i.test(icon)) return icon;
        return null;
    }
    function element(tag, className, content) {
        var node = document.createElement(tag);
        if (className) node.className = className;
        if (content !== undefined) node.textContent = content;
        return node;
    }

    var nextId = 0;
    function rowId() { nextId += 1; return 'setting-' + nextId; }

    // A plug-in's rows live under "plugin.<section id>.<key>".
    function storedKey(section, key) { return section.builtIn === true ? key : 'plugin.' + section.id + '.' + key; }
    function get(key, row, extra) {
        var body = { action: 'get', key: key };
        if (row['default'] !== undefined) body.defaultValue = row['default'];
        if (extra) for (var name in extra) body[name] = extra[name];
        unanswered += 1;
        post(body);
    }
    // Nothing is called saved until the host answers that it is.
    function set(key, value, label) {
        savedLabels[key] = label;
        post({ action: 'set', key: key, value: value });
    }

    // Shows the value the host answers (the stored one, else the row's
    // default, which "get" hands it) and nothing before: the row's default
    // shown meanwhile would stand in for a stored value it is not. Sends
    // each change the person makes.
    function bindControl(control, row, key, label, valueType, read, show) {
        control.addEventListener('change', function () { set(key, read(), label); });
        listen(valueReceivers, key, function (value) { if (typeof value === valueType) show(value); });
        get(key, row);
        return control;
    }

    function input(type, id) {
        var field = element('input');
        field.type = type;
        field.id = id;
        return field;
    }

    function boolControl(row, key, id, label) {
        var box = input('checkbox', id);
        // Neither on nor off until the value is known.
        box.indeterminate = true;
        return bindControl(box, row, key, label, 'boolean',
            function () { return box.checked; },
            function (value) { box.indeterminate = false; box.checked = value; });
    }

    function numberControl(row, key, id, label) {
        var field = input('number', id);
        var min = typeof row.min === 'number' ? row.min : null;
        var max = typeof row.max === 'number' ? row.max : null;
        if (min !== null) field.min = String(min);
        if (max !== null) field.max = String(max);
        function clamp(number) {
            if (min !== null && number < min) number = min;
            if (max !== null && number > max) number = max;
            return number;
        }
        // Empty until the host answers (see bindControl).
        var shown = null;
        field.addEventListener('change', function () {
            var number = field.valueAsNumber;
            if (!isFinite(number)) {
                field.value = shown === null ? '' : String(shown);
                announce(label + ' needs a number.');
                return;
            }
            number = clamp(number);
            shown = number;
            field.value = String(number);
            set(key, number, label);
        });
        listen(valueReceivers, key, function (value) {
            if (typeof value === 'number') { shown = value; field.value = String(value); }
        });
        get(key, row);
        return field;
    }

    function selectControl(row, key, id, label) {
        var select = element('select');
        select.id = id;
        var options = Array.isArray(row.options) ? row.options : [];
        for (var i = 0; i < options.length; i++) {
            var option = options[i];
            if (!option || typeof option.value !== 'string') continue;
            var node = element('option', null, text(option.label, option.value));
            node.value = option.value;
            select.appendChild(node);
        }
        // No option chosen until the value is known.
        select.selectedIndex = -1;
        return bindControl(select, row, key, label, 'string',
            function () { return select.value; }, function (value) { select.value = value; });
    }

    function textControl(row, key, id, label) {
        var field = input('text', id);
        return bindControl(field, row, key, label, 'string',
            function () { return field.value; }, function (value) { field.value = value; });
    }

    function hotkeyControl(section, row, key, id, label) {
        var hotkeyKey = storedKey(section, text(row.hotkeyKey, row.key));
        var modifiersKey = storedKey(section, text(row.modifiersKey, row.key + 'Modifiers'));
        var box = element('span', 'control');
        // Empty until the host answers with the hot key in force.
        var shown = element('span', 'hotkey-text', '');
        shown.id = id + '-text';
        var button = element('button', null, 'Record');
        button.type = 'button';
        button.id = id;
        // Why the key just pressed was refused, on the row itself.
        var note = element('span', 'hotkey-note', '');
        note.id = id + '-note';
        note.setAttribute('aria-live', 'polite');
        button.setAttribute('aria-describedby', shown.id + ' ' + note.id);
        button.addEventListener('click', function () {
            post({ action: 'recordHotkey', hotkeyKey: hotkeyKey, modifiersKey: modifiersKey });
            button.textContent = 'Press keys…';
            note.textContent = '';
            announce('Press the new shortcut for ' + label + '.');
        });
        listen(valueReceivers, hotkeyKey, function (value) { if (typeof value === 'string') shown.textContent = value; });
        listen(hotkeyReceivers, hotkeyKey, function (value) {
            shown.textContent = text(value, '');
            button.textContent = 'Record';
            note.textContent = '';
            announce(label + ' set to ' + text(value, '') + '.');
        });
        // The host keeps waiting for another key.
        listen(unusableReceivers, hotkeyKey, function (name) {
            announce(text(name, 'That key') + ' cannot be used as a hot key. Press another key for ' + label + '.');
        });
        listen(refusedReceivers, hotkeyKey, function (message) { note.textContent = text(message, ''); });
        // The page was left or the window lost the focus: the hot key stays.
        listen(endedReceivers, hotkeyKey, function () {
            button.textContent = 'Record';
            note.textContent = '';
            announce('');
        });
        get(hotkeyKey, row, { type: 'hotkey', modifiersKey: modifiersKey });
        box.appendChild(shown);
        box.appendChild(button);
        box.appendChild(note);
        return box;
    }

    function fileControl(row, key, id, label, folder) {
        var box = element('span', 'control');
        var shown = element('span', 'path-text', '');
        shown.id = id + '-text';
        var button = element('button', null, 'Choose…');
        button.type = 'button';
        button.id = id;
        button.setAttribute('aria-describedby', shown.id);
        button.addEventListener('click', function () { post({ action: 'openFile', key: key, folder: folder }); });
        listen(valueReceivers, key, function (value) { if (typeof value === 'string') shown.textContent = value; });
        listen(fileReceivers, key, function (path) {
            shown.textContent = text(path, '');
            announce(label + ': ' + text(path, ''));
        });
        get(key, row);
        box.appendChild(shown);
        box.appendChild(button);
        return box;
    }

    function actionControl(section, row, id, label) {
        var button = element('button', null, label);
        button.type = 'button';
        button.id = id;
        button.addEventListener('click', function () {
            post({ action: 'pluginAction', pluginId: section.id, actionKey: row.key });
            announce(label + ' requested.');
        });
        return button;
    }

    function renderRow(section, row) {
        if (!row || typeof row !== 'object') return null;
        var label = text(row.label, text(row.key, ''));
        var wrapper = element('div', 'row');
        var id = rowId();
        var type = text(row.type, '');
        var control = null;
        if (typeof row.key === 'string' && row.key !== '') {
            var key = storedKey(section, row.key);
            if (type === 'bool') control = boolControl(row, key, id, label);
            else if (type === 'number') control = numberControl(row, key, id, label);
            else if (type === 'select') control = selectControl(row, key, id, label);
            else if (type === 'text') control = textControl(row, key, id, label);
            else if (type === 'hotkey') control = hotkeyControl(section, row, key, id, label);
            else if (type === 'action' && section.builtIn !== true) control = actionControl(section, row, id, label);
            else if (type === 'file' || type === 'folder') control = fileControl(row, key, id, label, type === 'folder');
        }
        var title;
        if (control && type !== 'action') {
            title = element('label', null, label);
            title.htmlFor = id;
        } else {
            title = element('span', null, type === 'action' && control ? '' : label);
        }
        wrapper.appendChild(title);
        if (control) {
            var holder = element('span', 'control');
            holder.appendChild(control);
            wrapper.appendChild(holder);
        }
        var help = text(row.description, '');
        if (help) {
            var description = element('p', 'help', help);
            description.id = id + '-help';
            wrapper.appendChild(description);
            if (control) {
                var focusable = control.tagName === 'SPAN' ? control.querySelector('button') : control;
                var described = focusable.getAttribute('aria-describedby');
                focusable.setAttribute('aria-describedby', (described ? described + ' ' : '') + description.id);
            }
        }
        return wrapper;
    }

    function renderSection(section) {
        if (!section || typeof section !== 'object' || typeof section.id !== 'string') return null;
        var node = element('section');
        var heading = element('h2');
        heading.id = 'section-' + (nextId += 1);
        node.setAttribute('aria-labelledby', heading.id);
        var url = iconUrl(section.icon);
        if (url) {
            var image = element('img');
            image.alt = '';
            image.src = url;
            heading.appendChild(image);
        }
        heading.appendChild(element('span', null, text(section.name, section.id)));
        node.appendChild(heading);
        var rows = Array.isArray(section.settings) ? section.settings : [];
        for (var i = 0; i < rows.length; i++) {
            var row = renderRow(section, rows[i]);
            if (row) node.appendChild(row);
        }
        return node;
    }

    var schema = window.DYNAMIC_SETTINGS;
    var container = document.getElementById('sections');
    var sections = Array.isArray(schema) ? schema : [];
    for (var i = 0; i < sections.length; i++) {
        var node = renderSection(sections[i]);
        if (node) container.appendChild(node);
    }
    if (!container.firstChild) document.getElementById('empty').hidden = false;
})();
