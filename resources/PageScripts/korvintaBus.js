(function() {
    var pluginId = %PLUGIN_ID%;
    var subscriptions = [];

    // A random version-4 identifier, from the engine's strong source where
    // there is one.
    function uuid() {
        var bytes = new Uint8Array(16);
        if (window.crypto && window.crypto.getRandomValues) {
            window.crypto.getRandomValues(bytes);
        } else {
            for (var i = 0; i < 16; i++) bytes[i] = Math.random() * 256 | 0;
        }
        bytes[6] = (bytes[6] & 0x0f) | 0x40;
        bytes[8] = (bytes[8] & 0x3f) | 0x80;
        var hex = '';
        for (var j = 0; j < 16; j++) hex += (bytes[j] + 0x100).toString(16).slice(1);
        return hex.slice(0, 8) + '-' + hex.slice(8, 12) + '-' + hex.slice(12, 16) + '-' + hex.slice(16, 20) + '-' +
            hex.slice(20);
    }

    window.KorvintaBus = {
        send: function(envelope) {
            var copy = {};
            if (envelope && typeof envelope === 'object') {
                Object.keys(envelope).forEach(function(key) { copy[key] = envelope[key]; });
            }
            if (copy.id == null) copy.id = uuid();
            if (copy.plugin == null) copy.plugin = pluginId;
            if (copy.kind == null) copy.kind = 'data';
            if (copy.to == null) copy.to = 'broadcast';
            copy.persist = copy.persist === true;
            if (copy.payload == null) copy.payload = {};
            if (copy.ts == null) copy.ts = new Date().toISOString();
            var handlers = window.webkit && window.webkit.messageHandlers;
            if (handlers && handlers.korvintaBus) handlers.korvintaBus.postMessage(copy);
            return copy.id;
        },
        subscribe: function(plugin, topic, handler) {
            var subscription = { id: uuid(), plugin: plugin, topic: topic == null ? null : topic, handler: handler };
            subscriptions.push(subscription);
            return function() {
                subscriptions = subscriptions.filter(function(s) { return s !== subscription; });
            };
        },
        _dispatch: function(env) {
            subscriptions.slice().forEach(function(s) {
                if (s.plugin !== env.plugin) return;
                if (s.topic !== null && s.topic !== env.topic) return;
                try { s.handler(env); } catch (e) { console.error('Bus handler error:', e); }
            });
        }
    };
})();
