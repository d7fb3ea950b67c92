(function() {
    var callbacks = {};
    var counter = 0;
    var helperListeners = [];
    var eventListeners = {};
    var exportsByName = {};

    function post(handler, body) {
        var handlers = window.webkit && window.webkit.messageHandlers;
        if (!handlers || !handlers[handler]) return false;
        handlers[handler].postMessage(body);
        return true;
    }

    function send(namespace, method, args) {
        counter += 1;
        var id = String(counter);
        return new Promise(function(resolve, reject) {
            callbacks[id] = { resolve: resolve, reject: reject };
            post('quarvelline', { id: id, namespace: namespace, method: method, args: args || {} });
        });
    }

    function pluginCall(pluginId) {
        return function(method) {
            return function(args) {
                return quarvelline.plugins.call(pluginId, method, args);
            };
        };
    }

    function members(pluginId, names) {
        var call = pluginCall(pluginId);
        var object = {};
        names.forEach(function(name) { object[name] = call(name); });
        return object;
    }

    function withKeys(base, extra) {
        if (extra && typeof extra === 'object') {
            Object.keys(extra).forEach(function(key) { base[key] = extra[key]; });
        }
        return base;
    }

    var quarvelline = {
        _callbacks: callbacks,
        _send: send,
        _receive: function(id, error, result) {
            var pending = callbacks[id];
            if (!pending) return;
            delete callbacks[id];
            if (error) pending.reject(new Error(error));
            else pending.resolve(result);
        },
        _onHelperMessage: function(text) {
            helperListeners.slice().forEach(function(listener) {
                try { listener(text); } catch (e) { console.error('onMessage callback error:', e); }
            });
        },
        _emit: function(event, data) {
            var listeners = eventListeners[event];
            if (!listeners) return;
            listeners.slice().forEach(function(listener) {
                try { listener(data); } catch (e) { console.error('Event callback error:', e); }
            });
        },
        on: function(event, callback) {
            (eventListeners[event] = eventListeners[event] || []).push(callback);
        },
        off: function(event, callback) {
            var listeners = eventListeners[event];
            if (!listeners) return;
            eventListeners[event] = listeners.filter(function(listener) { return listener !== callback; });
        },
        export: function(name, handler) {
            exportsByName[name] = handler;
        },
        _handleExport: async function(name, args) {
            var handler = Object.prototype.hasOwnProperty.call(exportsByName, name) ? exportsByName[name] : null;
            if (!handler) throw new Error('Export not found: ' + name);
            return await handler(args);
        },

        plugins: {
            list: function() { return send('plugins', 'list', {}); },
            call: function(pluginId, method, args) {
                return send('plugins', 'call', { pluginId: pluginId, method: method, callArgs: args || {} });
            }
        },
        helper: {
            send: function(text) { return send('helper', 'send', { text: text }); },
            isConnected: function() { return send('helper', 'isConnected', {}); },
            onMessage: function(callback) { helperListeners.push(callback); }
        },
        notes: {
            list: function(filter) { return send('notes', 'list', { filter: filter || 'all' }); },
            get: function(id) { return send('notes', 'get', { id: id }); },
            delete: function(id) { return send('notes', 'delete', { id: id }); },
            share: function(id) { return send('notes', 'share', { id: id }); },
            create: function(title, content) {
                return send('notes', 'create', { title: title || '', content: content || '' });
            },
            update: function(id, fields) { return send('notes', 'update', { id: id, fields: fields || {} }); },
            search: function(query) { return send('notes', 'search', { query: query }); },
            exportOne: function(id, format) { return send('notes', 'exportOne', { id: id, format: format || 'md' }); }
        },
        claude: {
            createWorkspace: function(sessionId) { return send('claude', 'createWorkspace', { sessionId: sessionId }); },
            pickFiles: function(sessionId) { return send('claude', 'pickFiles', { sessionId: sessionId }); },
            listWorkspaceFiles: function(sessionId) {
                return send('claude', 'listWorkspaceFiles', { sessionId: sessionId });
            },
            removeWorkspaceFile: function(sessionId, fileName) {
                return send('claude', 'removeWorkspaceFile', { sessionId: sessionId, fileName: fileName });
            },
            readWorkspaceFile: function(sessionId, fileName) {
                return send('claude', 'readWorkspaceFile', { sessionId: sessionId, fileName: fileName });
            },
            writeWorkspaceFile: function(sessionId, fileName, content) {
                return send('claude', 'writeWorkspaceFile', { sessionId: sessionId, fileName: fileName, content: content });
            },
            share: function(opts) { return send('claude', 'share', opts || {}); },
            startDictation: function() { return send('claude', 'startDictation', {}); },
            stopDictation: function() { return send('claude', 'stopDictation', {}); }
        },
        events: {
            post: function(channel, opts) { return send('events', 'post', withKeys({ channel: channel }, opts)); },
            update: function(eventId, opts) { return send('events', 'update', withKeys({ eventId: eventId }, opts)); },
            get: function(eventId) { return send('events', 'get', { eventId: eventId }); },
            delete: function(eventId) { return send('events', 'delete', { eventId: eventId }); },
            search: function(opts) { return send('events', 'search', opts || {}); },
            query: function(opts) { return send('events', 'query', opts || {}); },
            subscribe: function(channelPattern, callback) {
                counter += 1;
                var subId = 'sub_' + counter;
                quarvelline.on('event:' + channelPattern, callback);
                send('events', 'subscribe', { pattern: channelPattern, subId: subId });
                return subId;
            },
            emit: function(channel, data) { send('events', 'emit', { channel: channel, data: data || {} }); }
        },
        agents: {
            list: function() { return send('agents', 'list', {}); }
        },
        clipboard: members('clipboard',
            ['list', 'getContent', 'count', 'search', 'add', 'setText', 'addImage', 'copy', 'toggleFavorite', 'delete']),
        images: members('images', ['list', 'thumbnail', 'getData', 'count', 'save']),
        voice: members('voice', ['list', 'get']),
        settings: members('settings', ['get', 'getAll'])
    };

    var previousLog = console.log;
    console.log = function() {
        var args = Array.prototype.slice.call(arguments);
        var text = args.map(function(value) {
            if (typeof value !== 'object') return String(value);
            // A value JSON cannot write (a cycle) must not make logging throw.
            try { return JSON.stringify(value); } catch (e) { return String(value); }
        }).join(' ');
        try { post('console', { msg: text, level: 'log' }); } catch (e) {}
        return previousLog.apply(console, args);
    };

    window.quarvelline = quarvelline;
})();
