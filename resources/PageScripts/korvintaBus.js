(function() {
    var pluginId = %PLUGIN_ID%;
    var subscriptions = [];

    function uuid() {
        return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, function(c) {
            var r = Math.random() * 16 | 0;
            return (c === 'x' ? r : (r & 0x3) | 0x8).toString(16);
        });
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
